/*
 * Supplies what the hub window tests share: a picker that replays scripted answers, redirected XDG
 * folders, ready-made sites and a receiver that stays idle. The picker takes answers from the
 * front of its list, and the test refills that list between steps. Folders has to be built before
 * any object that looks up an XDG path.
 */
#include "HubTestSupport.h"

#include <QAbstractButton>
#include <QFile>
#include <QPushButton>
#include <QTimer>

namespace HubTest {

void ScriptedPicker::chooseDocumentToOpen(QWidget *, Answer answer)
{
    ++opens;
    // An empty script gives nullopt, the same answer as a cancelled dialog.
    const std::optional<QString> path = answers.isEmpty() ? std::nullopt : answers.takeFirst();
    // The captures are copies because the answer runs after this call has returned, once the
    // caller gets back to the event loop.
    QTimer::singleShot(0, [answer, path] { answer(path); });
}

void ScriptedPicker::chooseSaveLocation(QWidget *, const QString &suggestedName, Answer answer)
{
    ++saves;
    offeredNames << suggestedName;
    const std::optional<QString> path = answers.isEmpty() ? std::nullopt : answers.takeFirst();
    QTimer::singleShot(0, [answer, path] { answer(path); });
}

Folders::Folders()
{
    // These variables belong to the whole process, so the newest Folders decides the paths.
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_data.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
}

TransferSite site(const QString &name, const QString &host, TransferProtocolKind kind)
{
    TransferSite s;
    s.name = name;
    s.host = host;
    s.username = QStringLiteral("ada");
    s.transferProtocol = kind;
    // Any kind other than Sftp gets port 21.
    s.port = kind == TransferProtocolKind::Sftp ? 22 : 21;
    return s;
}

std::unique_ptr<NearcastService> idleNearcast(const QString &folder)
{
    NearcastConfig config(QStringLiteral("Ferrolink"),
                          NearcastConfig::Parameters{.deviceName = QStringLiteral("Test Device"),
                                                     .peerID = QStringLiteral("test-peer"),
                                                     .destinationDirectory = folder});
    return std::make_unique<NearcastService>(
        [](const NearcastConfig &) { return std::make_unique<IdleReceiver>(); }, config);
}

QAbstractButton *button(QMessageBox *box, const QString &objectName)
{
    if (!box)
        return nullptr;
    for (QAbstractButton *b : box->buttons()) {
        if (b->objectName() == objectName)
            return b;
    }
    return nullptr;
}

QStringList buttonTexts(QMessageBox *box)
{
    QStringList texts;
    if (!box)
        return texts;
    for (QAbstractButton *b : box->buttons())
        texts << b->text();
    return texts;
}

} // namespace HubTest
