#include "DavivEruZiv/Windows/PlainTextAlert.h"

#include <QFont>
#include <QLabel>
#include <QMargins>
#include <QPushButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextOption>

#include "DavivEruZiv/DesignKit/DesignKit.h"

namespace PlainTextAlert {
namespace {

// Qt sizes an alert by its message, so a short question ("Sign out?") left
// its explanation folded into a narrow column.
constexpr int informativeMinimumWidth = 360;
// Past this the lines grow too long to read, and a small screen's alert
// would no longer fit; a passage that cannot be kept whole below it is left
// to wrap.
constexpr int informativeWidestWidth = 520;

// Whether each passage stays on one line when `text` is laid out `width`
// wide as the alert's label lays out plain text: a document in the label's
// font without margins, wrapped at the break opportunities of the text. Qt
// breaks after "." before a digit and after "-", which cut
// "libavcodec.so.59" and "--reinstall" in two.
bool keepsWhole(const QFont& font, const QString& text, const QStringList& passages, int width) {
    QTextDocument document;
    document.setDefaultFont(font);
    document.setDocumentMargin(0);
    QTextOption option = document.defaultTextOption();
    option.setWrapMode(QTextOption::WordWrap);
    document.setDefaultTextOption(option);
    document.setPlainText(text);
    document.setTextWidth(width);
    document.size();  // lays out every block
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const QString blockText = block.text();
        const QTextLayout* layout = block.layout();
        for (const QString& passage : passages) {
            for (qsizetype at = blockText.indexOf(passage); !passage.isEmpty() && at >= 0;
                 at = blockText.indexOf(passage, at + 1)) {
                const QTextLine line = layout->lineForTextPosition(static_cast<int>(at));
                if (line.isValid() && line.textStart() + line.textLength() < at + passage.size()) return false;
            }
        }
    }
    return true;
}

int readableWidth(const QLabel& label, const QString& text, const QStringList& keptWhole) {
    if (keptWhole.isEmpty()) return informativeMinimumWidth;
    // The label's own insets come off the width its text is laid out in.
    const QMargins margins = label.contentsMargins();
    const int insets = margins.left() + margins.right() + 2 * label.margin();
    for (int width = informativeMinimumWidth; width <= informativeWidestWidth; ++width) {
        if (keepsWhole(label.font(), text, keptWhole, width - insets)) return width;
    }
    return informativeMinimumWidth;
}

}  // namespace

void setTexts(QMessageBox& box, const QString& message, const QString& informativeText,
              const QStringList& keptWhole) {
    box.setTextFormat(Qt::PlainText);
    box.setText(message);
    box.setInformativeText(informativeText);
    if (auto* informative = box.findChild<QLabel*>("qt_msgbox_informativelabel")) {
        informative->setTextFormat(Qt::PlainText);
        informative->setOpenExternalLinks(false);
        // The alert is as wide as its narrowest layout, so the column gets
        // exactly this width.
        informative->setMinimumWidth(informativeText.isEmpty() ? 0
                                                                : readableWidth(*informative, informativeText, keptWhole));
    }
}

QPushButton* addButton(QMessageBox& box, const QString& title, QMessageBox::ButtonRole role) {
    return box.addButton(DesignKit::escapedMnemonic(title), role);
}

}  // namespace PlainTextAlert
