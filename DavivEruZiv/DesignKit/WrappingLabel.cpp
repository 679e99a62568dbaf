#include "DavivEruZiv/DesignKit/WrappingLabel.h"

#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextOption>

WrappingLabel::WrappingLabel(const StyledText& value, QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    setUndoRedoEnabled(false);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // A label shows its selection, never a text cursor, even when it holds
    // the focus; and the focus comes only from a click into its text, never
    // from a field or button nearby that is disabled or hidden.
    setFocusPolicy(Qt::ClickFocus);
    setCursorWidth(0);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    setViewportMargins(0, 0, 0, 0);
    setStyledText(value);
}

void WrappingLabel::setStyledText(const StyledText& value) {
    value_ = value;
    // The widget's font becomes the document's default on every font change,
    // so both must agree.
    setFont(value.font);
    typeset(*document(), value);
    setAccessibleName(value.text);
}

void WrappingLabel::typeset(QTextDocument& document, const StyledText& value) {
    document.clear();
    document.setDocumentMargin(0);
    document.setDefaultFont(value.font);
    QTextOption option = document.defaultTextOption();
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setAlignment(value.alignment & Qt::AlignHorizontal_Mask);
    document.setDefaultTextOption(option);

    QTextBlockFormat block;
    block.setAlignment(value.alignment & Qt::AlignHorizontal_Mask);
    block.setLineHeight(value.lineHeightMultiple * 100, QTextBlockFormat::ProportionalHeight);
    QTextCharFormat characters;
    characters.setFont(value.font);
    characters.setForeground(value.color);

    QTextCursor cursor(&document);
    cursor.setBlockFormat(block);
    cursor.setBlockCharFormat(characters);
    // Line breaks become new blocks with the same formats.
    cursor.insertText(value.text, characters);
}
