#pragma once
// The lines a label shows, as it laid them out itself: a label whose text can
// be selected keeps it in a text document of its own, and its soft line
// breaks are nowhere in its text.
#include <QLabel>
#include <QString>
#include <QStringList>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <string>
#include <vector>

// Empty when the label keeps no document (a style whose alerts cannot be
// selected from).
inline std::vector<QString> laidOutLines(const QLabel& label) {
    std::vector<QString> lines;
    const auto* document = label.findChild<QTextDocument*>();
    if (document == nullptr) return lines;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        const QTextLayout* layout = block.layout();
        for (int index = 0; index < layout->lineCount(); ++index) {
            const QTextLine line = layout->lineAt(index);
            lines.push_back(block.text().mid(line.textStart(), line.textLength()));
        }
    }
    return lines;
}

// The passages of `text` that some line break cuts: each occurrence of a
// passage in the text must stand whole in one of the lines.
inline std::vector<std::string> passagesCut(const std::vector<QString>& lines, const QString& text,
                                            const QStringList& passages) {
    std::vector<std::string> cut;
    for (const QString& passage : passages) {
        qsizetype whole = 0;
        for (const QString& line : lines) whole += line.count(passage);
        if (whole != text.count(passage)) cut.push_back(passage.toStdString());
    }
    return cut;
}
