/*
 * Keeps each line's UTF-8 text in large append-only blocks; per line it holds only a block number,
 * offset, length and packed colour, and rebuilds a QString when a row is read. InsertLine and
 * AppendLines store first, then make room under the limit with DropFor, then announce the rows.
 * DropOldest pops lines from the front, counts them off their blocks and frees emptied front
 * blocks. Each freed block raises m_firstBlock, which BlockOf subtracts to find a line's block.
 */
#include "ui/kit/ColorLineModel.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace {

// Transparent black: no colour of its own. Such a colour would draw nothing anyway.
constexpr QRgb kNoColour = 0;
// Large enough that a block holds thousands of lines, small enough that a block pinned by
// one old line costs little.
constexpr std::size_t kBlockBytes = 256 * 1024;
// Of the limit, what goes at once when it is passed.
constexpr int kDropShare = 16;

QRgb Packed(const QColor& colour)
{
    // An invalid colour and transparent black both pack to kNoColour, so either reads back as no
    // colour.
    return colour.isValid() ? colour.rgba() : kNoColour;
}

} // namespace

ColorLineModel::ColorLineModel(QObject* parent) : QAbstractListModel(parent) {}

QModelIndex ColorLineModel::index(int row, int column, const QModelIndex& parent) const
{
    if (row < 0 || static_cast<std::size_t>(row) >= m_lines.size() || column != 0 ||
        parent.isValid())
        return {};
    return createIndex(row, column);
}

int ColorLineModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_lines.size());
}

QVariant ColorLineModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const Line& line = m_lines[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole)
        return TextOf(line);
    if (role == kColourRole && line.colour != kNoColour)
        return QColor::fromRgba(line.colour);
    return {};
}

int ColorLineModel::InsertLine(int row, const QString& text, const QColor& colour)
{
    const int count = rowCount();
    // Without a limit, a model full to int's maximum takes no more; with a limit, DropFor makes
    // the room.
    if (row < -1 || row > count || (m_maxLines == 0 && count == std::numeric_limits<int>::max()))
        return -1;
    Line line;
    // Stored before anything is dropped, so a text too long to store changes nothing.
    if (!Store(text, colour, line))
        return -1;
    const qint64 droppedBefore = m_dropped;
    const int dropped = DropFor(1);
    // Rows before the insertion point may have gone, so the row moves up by the drop, never above
    // 0. Example: limit 16, 16 lines, insert at 5: one line goes and the new one lands at 4.
    row = row == -1 ? rowCount() : std::max(0, row - dropped);
    beginInsertRows(QModelIndex(), row, row);
    m_lines.insert(m_lines.begin() + row, line);
    endInsertRows();
    if (m_dropped != droppedBefore)
        Q_EMIT LinesDropped(m_dropped);
    return row;
}

void ColorLineModel::AppendLines(const QStringList& texts, const QColor& colour)
{
    const qint64 droppedBefore = m_dropped;
    qsizetype from = 0;
    qsizetype room = std::numeric_limits<int>::max() - static_cast<qsizetype>(m_lines.size());
    if (m_maxLines > 0) {
        // Only the newest of a batch larger than the limit would stay: the rest is not stored.
        room = m_maxLines;
        // Example: limit 100 and 250 texts: from is 150, the first 150 count as dropped without
        // being stored, and room is 100.
        from = std::max<qsizetype>(0, texts.size() - m_maxLines);
        m_dropped += from;
    }
    std::vector<Line> added;
    added.reserve(static_cast<std::size_t>(std::min(texts.size() - from, room)));
    for (qsizetype i = from; i < texts.size(); ++i) {
        Line line;
        // Stops at room or at the first text too long to store; the texts after it are neither
        // stored nor counted.
        if (static_cast<qsizetype>(added.size()) == room || !Store(texts[i], colour, line))
            break;
        added.push_back(line);
    }
    if (!added.empty()) {
        // Dropped after storing, so the room made matches what actually arrives.
        DropFor(static_cast<qsizetype>(added.size()));
        const auto first = static_cast<qsizetype>(m_lines.size());
        beginInsertRows(QModelIndex(), static_cast<int>(first),
                        static_cast<int>(first + static_cast<qsizetype>(added.size()) - 1));
        m_lines.insert(m_lines.end(), added.begin(), added.end());
        endInsertRows();
    }
    if (m_dropped != droppedBefore)
        Q_EMIT LinesDropped(m_dropped);
}

QString ColorLineModel::Text(int row) const
{
    if (row < 0 || row >= rowCount())
        return {};
    return TextOf(m_lines[static_cast<std::size_t>(row)]);
}

QColor ColorLineModel::Colour(int row) const
{
    if (row < 0 || row >= rowCount())
        return {};
    const QRgb colour = m_lines[static_cast<std::size_t>(row)].colour;
    return colour == kNoColour ? QColor() : QColor::fromRgba(colour);
}

void ColorLineModel::SetColour(int row, const QColor& colour)
{
    if (row < 0 || row >= rowCount())
        return;
    m_lines[static_cast<std::size_t>(row)].colour = Packed(colour);
    const QModelIndex changed = index(row);
    Q_EMIT dataChanged(changed, changed, {kColourRole});
}

void ColorLineModel::Clear()
{
    beginResetModel();
    // Swapped out rather than cleared, so that the memory goes back too.
    std::deque<Block>().swap(m_blocks);
    std::deque<Line>().swap(m_lines);
    m_firstBlock = 0;
    endResetModel();
    if (m_dropped != 0) {
        m_dropped = 0;
        Q_EMIT LinesDropped(0);
    }
}

void ColorLineModel::SetMaxLines(int maxLines)
{
    m_maxLines = std::max(0, maxLines);
    const qint64 droppedBefore = m_dropped;
    // Trims the lines already held to the new limit at once; a negative limit counts as none.
    DropFor(0);
    if (m_dropped != droppedBefore)
        Q_EMIT LinesDropped(m_dropped);
}

int ColorLineModel::DropChunk() const
{
    // Example: a limit of 1000 drops 62 at a time; limits under 16 drop 1.
    return std::max(1, m_maxLines / kDropShare);
}

bool ColorLineModel::Store(const QString& text, const QColor& colour, Line& line)
{
    const QByteArray utf8 = text.toUtf8();
    const std::size_t size = static_cast<std::size_t>(utf8.size());
    if (size > std::numeric_limits<std::uint32_t>::max())
        return false;
    // A new block starts when there is none or when the text would pass the reserved capacity; a
    // text over kBlockBytes gets a block reserved to its own size.
    if (m_blocks.empty() || m_blocks.back().text.size() + size > m_blocks.back().text.capacity()) {
        // Reserved once and never grown, so that a block is not copied as it fills.
        Block& block = m_blocks.emplace_back();
        block.text.reserve(std::max(kBlockBytes, size));
    }
    Block& block = m_blocks.back();
    // Unsigned arithmetic may wrap the block number; BlockOf subtracts m_firstBlock the same way,
    // so the wrap cancels.
    line = {m_firstBlock + static_cast<std::uint32_t>(m_blocks.size() - 1),
            static_cast<std::uint32_t>(block.text.size()), static_cast<std::uint32_t>(size),
            Packed(colour)};
    block.text.append(utf8.constData(), size);
    ++block.lines;
    return true;
}

const ColorLineModel::Block& ColorLineModel::BlockOf(const Line& line) const
{
    return m_blocks[static_cast<std::uint32_t>(line.block - m_firstBlock)];
}

QString ColorLineModel::TextOf(const Line& line) const
{
    // The block's string is never grown past its reserve, so the offset stays valid.
    return QString::fromUtf8(BlockOf(line).text.data() + line.offset,
                             static_cast<qsizetype>(line.length));
}

int ColorLineModel::DropFor(qsizetype incoming)
{
    if (m_maxLines == 0)
        return 0;
    const auto count = static_cast<qsizetype>(m_lines.size());
    const qsizetype over = count + incoming - m_maxLines;
    if (over <= 0)
        return 0;
    const qsizetype chunk = DropChunk();
    // Rounded up to whole chunks and capped at the lines held. Example: limit 1000, 1000 lines,
    // one incoming: over is 1 and 62 go, leaving 938.
    const auto drop = static_cast<int>(std::min(count, (over + chunk - 1) / chunk * chunk));
    DropOldest(drop);
    return drop;
}

void ColorLineModel::DropOldest(int count)
{
    if (count <= 0)
        return;
    beginRemoveRows(QModelIndex(), 0, count - 1);
    for (int i = 0; i < count; ++i) {
        // Counted off its block before the line, which holds the block number, is popped.
        --m_blocks[static_cast<std::uint32_t>(m_lines.front().block - m_firstBlock)].lines;
        m_lines.pop_front();
    }
    // The newest block stays: new lines go there.
    while (m_blocks.size() > 1 && m_blocks.front().lines == 0) {
        m_blocks.pop_front();
        ++m_firstBlock;
    }
    endRemoveRows();
    // Callers compare with the count taken before and emit LinesDropped.
    m_dropped += count;
}
