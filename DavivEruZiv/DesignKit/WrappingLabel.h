#pragma once
// A selectable, wrapping label of plain text with a line-height multiple,
// and the one typesetting both it and DesignKit::height use, so a label as
// high as the measured height shows every line. Words longer than the width
// break anywhere. Main thread only.
#include <QColor>
#include <QFont>
#include <QString>
#include <QTextEdit>

class QTextDocument;

// A text with its font, colour, line-height multiple and alignment.
struct StyledText {
    QString text;
    QFont font;
    QColor color;
    double lineHeightMultiple = 1.0;
    Qt::Alignment alignment = Qt::AlignLeft;
};

class WrappingLabel final : public QTextEdit {
    Q_OBJECT

public:
    explicit WrappingLabel(const StyledText& value, QWidget* parent = nullptr);

    const StyledText& styledText() const { return value_; }
    void setStyledText(const StyledText& value);
    QString text() const { return value_.text; }

    // Replaces the document's content with the text, never read as markup.
    static void typeset(QTextDocument& document, const StyledText& value);

private:
    StyledText value_;
};
