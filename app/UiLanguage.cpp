#include "app/UiLanguage.h"

#include <QCoreApplication>

UiLanguage::Language UiLanguage::Choose(const QByteArray& override, const QLocale& system)
{
    const QByteArray wanted = override.trimmed().toLower();
    if (wanted == "zh")
        return Language::Chinese;
    if (wanted == "en")
        return Language::English;
    return system.language() == QLocale::Chinese ? Language::Chinese : Language::English;
}

UiLanguage::Language UiLanguage::Current()
{
    return Choose(qgetenv("QELCLIENT_LANG"), QLocale::system());
}

std::unique_ptr<QTranslator> UiLanguage::Load(Language language)
{
    if (language == Language::Chinese)
        return nullptr;
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(QStringLiteral(":/i18n/qelclient_en.qm")))
        return nullptr;
    return translator;
}

void UiLanguage::Install(QCoreApplication& app)
{
    std::unique_ptr<QTranslator> translator = Load(Current());
    if (!translator)
        return;
    QCoreApplication::installTranslator(translator.get());
    translator.release()->setParent(&app);
}
