#pragma once

#include <QAbstractListModel>
#include <QColor>
#include <QStringList>
#include <cstdint>
#include <deque>
#include <string>

// The lines of a colour list box. A log of a million lines should cost little more than its
// UTF-8 text, so the texts are packed into large blocks and a line keeps only where its text
// lies and its colour; a QString is made only for the rows a view asks for. With a limit set,
// the oldest lines go in chunks, and a block goes once none of its lines is left.
class ColorLineModel : public QAbstractListModel
{
    Q_OBJECT

public:
    // Where a line gives its own colour; no value when it has none.
    static constexpr int kColourRole = Qt::UserRole + 1;

    explicit ColorLineModel(QObject* parent = nullptr);

    // The view asks for an index of every row at each layout: no virtual calls to check one.
    QModelIndex index(int row, int column = 0,
                      const QModelIndex& parent = QModelIndex()) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // Row -1 appends. The row of the new line, or -1 when row is out of range or the
    // model holds as many lines as an int counts.
    int InsertLine(int row, const QString& text, const QColor& colour);
    // One insertion for all of them; stops at the first that no longer fits.
    void AppendLines(const QStringList& texts, const QColor& colour);
    // Empty when there is no such line.
    QString Text(int row) const;
    // Invalid when the line has no colour of its own or there is no such line.
    QColor Colour(int row) const;
    void SetColour(int row, const QColor& colour);
    // Also forgets how many lines were dropped.
    void Clear();

    // At most this many lines are kept (0: no limit). Past it the oldest go, at least
    // DropChunk() of them at once, so that a busy log removes rows seldom.
    void SetMaxLines(int maxLines);
    int MaxLines() const { return m_maxLines; }
    int DropChunk() const;
    // Lines dropped for the limit since the last Clear().
    qint64 DroppedLines() const { return m_dropped; }

Q_SIGNALS:
    void LinesDropped(qint64 total);

private:
    struct Line
    {
        std::uint32_t block; // Counted from the first block ever made, wrapping.
        std::uint32_t offset;
        std::uint32_t length;
        QRgb colour;
    };

    struct Block
    {
        std::string text;
        std::size_t lines = 0; // Kept lines whose text is here.
    };

    bool Store(const QString& text, const QColor& colour, Line& line);
    QString TextOf(const Line& line) const;
    const Block& BlockOf(const Line& line) const;
    // Makes room for the given number of new lines under the limit; how many rows went.
    int DropFor(qsizetype incoming);
    void DropOldest(int count);

    std::deque<Block> m_blocks;
    std::uint32_t m_firstBlock = 0;
    // In blocks: growing never copies the whole, and the front goes cheaply.
    std::deque<Line> m_lines;
    int m_maxLines = 0;
    qint64 m_dropped = 0;
};
