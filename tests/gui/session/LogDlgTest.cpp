/*
 * Exercises CLogDlg, which shows the last CLogDlg::kTailBytes bytes of a log file in a read-only
 * view. WholeLines turns a raw tail into whole lines: it drops the possibly cut first line when
 * the file was longer than the tail, and always drops an unfinished last line. LoadLog rereads the
 * file and leaves the view untouched when the text is the same or nothing usable was read;
 * otherwise it replaces the text and scrolls to the end, and a repeating five-second timer calls
 * it. Helpers build logs from fixed-width lines so byte counts against the tail size are exact.
 */
#include "tests/support/TestSupport.h"
#include "ui/session/CLogDlg.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <cstdio>

namespace {

// The tail size as an int for QByteArray arithmetic; the data rows need it to be a whole multiple
// of 64, which QCOMPARE(full.size(), kTail) checks.
constexpr int kTail = int(CLogDlg::kTailBytes);

// count lines of exactly width bytes each, LF included.
QByteArray Lines(int first, int count, int width = 64)
{
    QByteArray text;
    for (int i = first; i < first + count; ++i) {
        QByteArray line = "line " + QByteArray::number(i).rightJustified(5, '0') + ' ';
        line = line.leftJustified(width - 1, '.') + '\n';
        text += line;
    }
    return text;
}

// count lines of 20 bytes each, CR LF included.
QByteArray CrLfLines(int count)
{
    QByteArray text;
    for (int i = 0; i < count; ++i)
        text += "entry " + QByteArray::number(i).rightJustified(4, '0') + " .......\r\n";
    return text;
}

// What the view shows for text: it keeps line breaks as LF.
QString AsShown(const QByteArray& text)
{
    QString shown = QString::fromUtf8(text);
    // CR LF must become LF before lone CRs are converted, or each CR LF would turn into two
    // breaks.
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return shown;
}

QPlainTextEdit* View(CLogDlg& dialog)
{
    // The view is found by its object name, which is its control id as text.
    return dialog.findChild<QPlainTextEdit*>(QStringLiteral("1000"));
}

// Path and Write name the same file in the temporary directory, so a dialog built on Path reads
// what Write stores.
QString Path(const test::TempDir& dir)
{
    return QString::fromStdString(dir.File("qelclient.log"));
}

void Write(const test::TempDir& dir, const QByteArray& bytes)
{
    test::WriteFile(dir.File("qelclient.log"), std::string_view(bytes.constData(), bytes.size()));
}

} // namespace

class LogDlgTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void wholeLinesOfATail_data();
    void wholeLinesOfATail();
    void showsTheWholeLinesOfTheLog_data();
    void showsTheWholeLinesOfTheLog();
    void isASizedReadOnlyUnwrappedView();
    void unchangedLogLeavesSelectionAndScrollAlone();
    void changedLogReplacesTextAndJumpsToTheEnd();
    void unreadableOrLinelessLogChangesNothing_data();
    void unreadableOrLinelessLogChangesNothing();
    void reloadsOnItsFiveSecondTimer();
};

void LogDlgTest::wholeLinesOfATail_data()
{
    // Rows give a raw tail and whether the file was longer than it; a truncated tail loses
    // everything through its first break, where CR LF, lone CR and lone LF each count as one
    // break, and a tail with no usable break gives an empty optional.
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<bool>("truncated");
    QTest::addColumn<bool>("hasLines");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("whole file") << QByteArray("a\nb\n") << false << true << QByteArray("a\nb\n");
    QTest::newRow("partial last line")
        << QByteArray("a\nb\npar") << false << true << QByteArray("a\nb\n");
    QTest::newRow("no line break") << QByteArray("partial") << false << false << QByteArray();
    // Untruncated, a tail whose only break is its first byte yields no lines rather than one empty
    // line.
    QTest::newRow("first byte is no break")
        << QByteArray("\nabc") << false << false << QByteArray();
    QTest::newRow("break after first byte")
        << QByteArray("x\n") << false << true << QByteArray("x\n");
    QTest::newRow("tail drops LF first line")
        << QByteArray("ab\ncd\nef") << true << true << QByteArray("cd\n");
    QTest::newRow("tail drops CR LF first line")
        << QByteArray("ab\r\ncd\r\nef") << true << true << QByteArray("cd\r\n");
    QTest::newRow("tail drops CR first line")
        << QByteArray("ab\rcd\ref") << true << true << QByteArray("cd\r");
    QTest::newRow("tail starting with CR LF")
        << QByteArray("\r\nab\r\n") << true << true << QByteArray("ab\r\n");
    QTest::newRow("tail keeps an empty second line")
        << QByteArray("ab\n\ncd\n") << true << true << QByteArray("\ncd\n");
    // Truncated with nothing after the first break, the result is empty but present, unlike the
    // no-lines case.
    QTest::newRow("tail of one line break")
        << QByteArray("ab\r\n") << true << true << QByteArray("");
    QTest::newRow("whole file keeps CR LF first line")
        << QByteArray("ab\r\ncd\r\n") << false << true << QByteArray("ab\r\ncd\r\n");
}

void LogDlgTest::wholeLinesOfATail()
{
    QFETCH(QByteArray, tail);
    QFETCH(bool, truncated);
    QFETCH(bool, hasLines);
    QFETCH(QByteArray, expected);

    const std::optional<QByteArray> lines = CLogDlg::WholeLines(tail, truncated);
    QCOMPARE(lines.has_value(), hasLines);
    if (hasLines)
        QCOMPARE(*lines, expected);
}

void LogDlgTest::showsTheWholeLinesOfTheLog_data()
{
    QTest::addColumn<QByteArray>("log");
    QTest::addColumn<QByteArray>("shown");

    const QByteArray full = Lines(0, kTail / 64);
    QCOMPARE(full.size(), kTail);
    QCOMPARE(CrLfLines(1).size(), 20);
    QTest::newRow("exactly the tail size, whole") << full << full;
    // One extra leading byte makes the file longer than the tail, so the tail still holds all of
    // full but its first line counts as cut and is dropped.
    QTest::newRow("one byte more loses the first line") << "X" + full << full.mid(64);
    QTest::newRow("last line without a break dropped")
        << QByteArray("one\ntwo\nthr") << QByteArray("one\ntwo\n");
    // The tail is the last kTail-7 bytes of the lines plus "partial"; since kTail is a multiple of
    // 64, that leaves 57 bytes of a cut line at the front, so both ends are trimmed.
    QTest::newRow("long log, last line without a break dropped")
        << Lines(0, 400) + "partial" << Lines(0, 400).right(kTail - 7).mid(57);

    // Tails of kTail bytes cut inside a CR LF log, behind some earlier bytes.
    const QByteArray crlf = CrLfLines(kTail / 20 - 1);
    // The tail begins inside "a partial\r\n", so "tial\r\n" is dropped through its LF, and the 14
    // trailing bytes have no break.
    QTest::newRow("CR LF first line dropped after both")
        << "a par" + ("tial\r\n" + crlf + QByteArray(14, 'p')) << crlf;
    // When a tail opens on the LF of a split CR LF, that LF ends the cut line, so the first whole
    // CR LF line is kept.
    QTest::newRow("tail starting at the LF of a CR LF keeps the next line")
        << "junk line\r" + ("\n" + crlf + QByteArray(19, 'p')) << crlf;
    // Each invalid byte becomes the UTF-8 replacement character, while valid multibyte text passes
    // through unchanged.
    QTest::newRow("invalid UTF-8 replaced")
        << QByteArray("ok \xff\xfe\n域名\n") << QByteArray("ok \xef\xbf\xbd\xef\xbf\xbd\n域名\n");
}

void LogDlgTest::showsTheWholeLinesOfTheLog()
{
    QFETCH(QByteArray, log);
    QFETCH(QByteArray, shown);
    test::TempDir dir;
    Write(dir, log);

    CLogDlg dialog(Path(dir));
    QCOMPARE(View(dialog)->toPlainText(), AsShown(shown));
}

void LogDlgTest::isASizedReadOnlyUnwrappedView()
{
    test::TempDir dir;
    // No log file exists here; only layout and view settings are checked.
    CLogDlg dialog(Path(dir));
    QPlainTextEdit* view = View(dialog);
    QVERIFY(view);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("日志"));
    QCOMPARE(dialog.GetTemplateId(), 144);
    QVERIFY(view->isReadOnly());
    QCOMPARE(view->lineWrapMode(), QPlainTextEdit::NoWrap);
    QCOMPARE(view->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(view->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    dialog.show();
    QVERIFY(dialog.width() >= 500 && dialog.height() >= 400);
    QVERIFY(view->width() > dialog.width() * 9 / 10);
    QVERIFY(view->height() > dialog.height() * 9 / 10);
}

void LogDlgTest::unchangedLogLeavesSelectionAndScrollAlone()
{
    test::TempDir dir;
    // 60 lines of 300 bytes give both scroll bars range, so the positions set below can be seen to
    // survive.
    Write(dir, Lines(0, 60, 300));
    CLogDlg dialog(Path(dir));
    dialog.show();
    QPlainTextEdit* view = View(dialog);

    QTextCursor cursor = view->textCursor();
    cursor.setPosition(70);
    cursor.setPosition(90, QTextCursor::KeepAnchor);
    QVERIFY(view->verticalScrollBar()->maximum() > 3);
    QVERIFY(view->horizontalScrollBar()->maximum() > 2);
    view->setTextCursor(cursor);
    view->verticalScrollBar()->setValue(3);
    view->horizontalScrollBar()->setValue(2);
    // contentsChange fires on any rewrite, so a count of 0 proves the unchanged text was not set
    // again.
    QSignalSpy rewrites(view->document(), &QTextDocument::contentsChange);

    dialog.LoadLog();

    QCOMPARE(rewrites.count(), 0);
    QCOMPARE(view->toPlainText(), AsShown(Lines(0, 60, 300)));
    QCOMPARE(view->textCursor().anchor(), 70);
    QCOMPARE(view->textCursor().position(), 90);
    QCOMPARE(view->verticalScrollBar()->value(), 3);
    QCOMPARE(view->horizontalScrollBar()->value(), 2);
}

void LogDlgTest::changedLogReplacesTextAndJumpsToTheEnd()
{
    test::TempDir dir;
    Write(dir, Lines(0, 200));
    CLogDlg dialog(Path(dir));
    dialog.show();
    QPlainTextEdit* view = View(dialog);
    QTextCursor cursor = view->textCursor();
    cursor.setPosition(10);
    cursor.setPosition(30, QTextCursor::KeepAnchor);
    view->setTextCursor(cursor);
    view->verticalScrollBar()->setValue(0);

    Write(dir, Lines(0, 250));
    dialog.LoadLog();

    QCOMPARE(view->toPlainText(), AsShown(Lines(0, 250)));
    QVERIFY(!view->textCursor().hasSelection());
    // characterCount includes the document's final paragraph separator, so count - 1 is the end of
    // the text.
    QCOMPARE(view->textCursor().position(), view->document()->characterCount() - 1);
    QVERIFY(view->verticalScrollBar()->maximum() > 0);
    QCOMPARE(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());
}

void LogDlgTest::unreadableOrLinelessLogChangesNothing_data()
{
    // Each row starts from a valid five-line log, then removes it, replaces it with a directory,
    // empties it, or leaves text without a break; kTail*2 bytes of 'x' make a truncated tail with
    // no break at all.
    QTest::addColumn<QString>("change");
    QTest::newRow("missing") << QStringLiteral("remove");
    QTest::newRow("unreadable") << QStringLiteral("directory");
    QTest::newRow("empty") << QStringLiteral("empty");
    QTest::newRow("no line break") << QStringLiteral("no break");
    QTest::newRow("long log without a line break") << QStringLiteral("long no break");
}

void LogDlgTest::unreadableOrLinelessLogChangesNothing()
{
    QFETCH(QString, change);
    test::TempDir dir;
    const QByteArray before = Lines(0, 5);
    Write(dir, before);
    CLogDlg dialog(Path(dir));
    QPlainTextEdit* view = View(dialog);
    QCOMPARE(view->toPlainText(), AsShown(before));
    QSignalSpy rewrites(view->document(), &QTextDocument::contentsChange);

    if (change == QLatin1String("remove") || change == QLatin1String("directory")) {
        // The file has to be removed before a directory can be made at the same path.
        QVERIFY(std::remove(dir.File("qelclient.log").c_str()) == 0);
        if (change == QLatin1String("directory"))
            QVERIFY(QDir().mkdir(Path(dir)));
    } else if (change == QLatin1String("empty")) {
        Write(dir, QByteArray());
    } else if (change == QLatin1String("no break")) {
        Write(dir, "a line still being written");
    } else {
        Write(dir, QByteArray(kTail * 2, 'x'));
    }
    dialog.LoadLog();

    QCOMPARE(rewrites.count(), 0);
    QCOMPARE(view->toPlainText(), AsShown(before));
}

void LogDlgTest::reloadsOnItsFiveSecondTimer()
{
    test::TempDir dir;
    Write(dir, Lines(0, 3));
    CLogDlg dialog(Path(dir));
    auto* timer = dialog.findChild<QTimer*>();
    QVERIFY(timer);
    QCOMPARE(timer->interval(), 5000);
    QVERIFY(timer->isActive());
    QVERIFY(!timer->isSingleShot());

    Write(dir, Lines(0, 4));
    // Emitting timeout through invokeMethod runs the reload at once instead of waiting five
    // seconds.
    QVERIFY(QMetaObject::invokeMethod(timer, "timeout"));
    QCOMPARE(View(dialog)->toPlainText(), AsShown(Lines(0, 4)));
}

QTEST_MAIN(LogDlgTest)
#include "LogDlgTest.moc"
