/*
 * Turns the core's texts, which arrive as Chinese UTF-8 std::string, into the interface language
 * with the Qt translator under one context. Translate first tries the whole text as a fixed
 * source. When that comes back unchanged, it tries each formatted pattern in turn and fills the
 * first match's translated text with the captured parts. PacketLine translates only two labels
 * inside a line. The arrays exist so that translation tools see the sources, which the core cannot
 * mark itself.
 */
#include "ui/kit/CoreText.h"

#include <QCoreApplication>
#include <QRegularExpression>

namespace {

// The NOOP markers repeat this context as a literal, so the two must stay equal.
constexpr const char* kContext = "CoreText";

// The core's fixed texts, listed here for the translation tools: the core has no tr().
[[maybe_unused]] constexpr const char* kFixedTexts[] = {
    QT_TRANSLATE_NOOP("CoreText", "打开服务管理器失败，请以管理员身份运行本程序"),
    QT_TRANSLATE_NOOP("CoreText", "获取程序路径信息失败，不能安装服务"),
    QT_TRANSLATE_NOOP("CoreText", "服务已经存在"),
    QT_TRANSLATE_NOOP("CoreText", "安装服务失败"),
    QT_TRANSLATE_NOOP("CoreText", "安装服务成功"),
    QT_TRANSLATE_NOOP("CoreText", "服务不存在"),
    QT_TRANSLATE_NOOP("CoreText", "不能删除服务"),
    QT_TRANSLATE_NOOP("CoreText", "删除服务成功"),
    QT_TRANSLATE_NOOP("CoreText", "管理服务需要管理员权限，请以管理员身份运行本程序"),
    QT_TRANSLATE_NOOP("CoreText", "请以管理员身份运行本程序"),
    QT_TRANSLATE_NOOP("CoreText", "Socket创建失败,请以管理员身份运行本程序!"),
    QT_TRANSLATE_NOOP("CoreText", "设置 TTL 错误!"),
    QT_TRANSLATE_NOOP("CoreText", "主机未找到"),
    QT_TRANSLATE_NOOP("CoreText", "连接超时!(发送)"),
    QT_TRANSLATE_NOOP("CoreText", "出现未知发送错误!"),
    QT_TRANSLATE_NOOP("CoreText", "发送数据错误!"),
    QT_TRANSLATE_NOOP("CoreText", "接收超时,路由跟踪失败!"),
    QT_TRANSLATE_NOOP("CoreText", "路由跟踪失败!"),
    QT_TRANSLATE_NOOP("CoreText", "未知接收错误!"),
    QT_TRANSLATE_NOOP("CoreText", "到达目的主机!"),
    QT_TRANSLATE_NOOP("CoreText", "测试到路由器!"),
    QT_TRANSLATE_NOOP("CoreText", "目的不可达!"),
    QT_TRANSLATE_NOOP("CoreText", "未知错误!"),
    QT_TRANSLATE_NOOP("CoreText", "不明状态!"),
    QT_TRANSLATE_NOOP("CoreText", "IP数据包监控结束"),
    QT_TRANSLATE_NOOP("CoreText", ",协议类型"),
    QT_TRANSLATE_NOOP("CoreText", ",收到时间:"),
};

// Texts the core builds with numbers in them: the pattern that takes them apart, and the
// translatable text with the parts as %1, %2, ...
struct Formatted
{
    const char* pattern;
    const char* text;
};

// Each pattern's captures must match its text's %n markers in number and order.
constexpr Formatted kFormatted[] = {
    {R"(^接收到(.*)  (\d+)字节响应数据,响应时间:(\d+)ms\.$)",
     QT_TRANSLATE_NOOP("CoreText", "接收到%1  %2字节响应数据,响应时间:%3ms.")},
    {R"(^IP数据包监视开始，监视时间为(\d+)秒$)",
     QT_TRANSLATE_NOOP("CoreText", "IP数据包监视开始，监视时间为%1秒")},
};

} // namespace

QString CoreText::Translate(const std::string& text)
{
    const QString source = QString::fromStdString(text);
    const QString translated = QCoreApplication::translate(kContext, text.c_str());
    // translate hands back the source itself when there is no translation, so an equal result
    // means the text is not known as a fixed one.
    if (translated != source)
        return translated;
    for (const Formatted& formatted : kFormatted) {
        const QRegularExpression expression(QString::fromUtf8(formatted.pattern));
        const QRegularExpressionMatch match = expression.match(source);
        if (!match.hasMatch())
            continue;
        QString result = QCoreApplication::translate(kContext, formatted.text);
        // Each arg fills the lowest marker left, so three captures go to %1, %2 and %3 in turn.
        for (int part = 1; part <= expression.captureCount(); ++part)
            result = result.arg(match.captured(part));
        return result;
    }
    return source;
}

QString CoreText::PacketLine(const std::string& line)
{
    QString result = QString::fromStdString(line);
    for (const char* label : {",协议类型", ",收到时间:"}) {
        const QString source = QString::fromUtf8(label);
        const QString translated = QCoreApplication::translate(kContext, label);
        // Replaced only when translated, which spares a scan of the line.
        if (translated != source)
            result.replace(source, translated);
    }
    return result;
}
