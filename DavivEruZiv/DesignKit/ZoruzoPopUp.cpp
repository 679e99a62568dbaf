#include "DavivEruZiv/DesignKit/ZoruzoPopUp.h"

#include <QWheelEvent>

ZoruzoPopUp::ZoruzoPopUp(QWidget* parent) : QComboBox(parent) {
    // The platform's WheelFocus would let a notch passing over the form
    // take focus from the field being typed in.
    setFocusPolicy(Qt::StrongFocus);
}

void ZoruzoPopUp::wheelEvent(QWheelEvent* event) {
    // Ignored, the event travels to the parents, where the scroll area
    // takes it.
    event->ignore();
}
