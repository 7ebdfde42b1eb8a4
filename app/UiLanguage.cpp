#include "app/UiLanguage.h"

#include "config/InstalledFiles.h"
#include "config/ProgramDirectory.h"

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
    // The package's copy first, so that it can be updated without the program; then the
    // one built in.
    const QString installed =
        QString::fromStdString(InstalledFiles::TranslationFolder(GetProgramDirectory()));
    if ((installed.isEmpty() ||
         !translator->load(installed + QStringLiteral("/qelclient_en.qm"))) &&
        !translator->load(QStringLiteral(":/i18n/qelclient_en.qm")))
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
