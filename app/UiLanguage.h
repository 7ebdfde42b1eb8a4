#pragma once

#include <QByteArray>
#include <QLocale>
#include <QTranslator>
#include <memory>

class QCoreApplication;

// The language of the windows. Chinese is the source language: it needs no translator.
// Every other locale gets English. QELCLIENT_LANG=zh|en overrides the locale. The log
// file never goes through here: support staff read it in Chinese.
class UiLanguage
{
public:
    enum class Language
    {
        Chinese,
        English
    };

    static Language Choose(const QByteArray& override, const QLocale& system);
    // From QELCLIENT_LANG and the system locale.
    static Language Current();
    // The translator for the language, from the installed translations folder or else the
    // built-in copy; null for Chinese, or when neither is there.
    static std::unique_ptr<QTranslator> Load(Language language);
    // Loads the current language's translator into the application, which owns it.
    static void Install(QCoreApplication& app);
};
