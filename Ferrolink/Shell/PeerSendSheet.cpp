#include "Ferrolink/Shell/PeerSendSheet.h"

#include "Ferrolink/Shell/SitesFile.h"
#include "OrvoNearcast/NearcastSender/PeerBrowser.h"
#include "OrvoNearcast/NearcastSender/PeerSendModel.h"
#include "OrvoNearcast/Views/PeerPickerView.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Removes the request's folder once the model has no send running, then lets the model go.
// Only a real folder of our private exports folder is removed (never through a link).
void removeFolderAfterSend(PeerSendModel *model, const QString &document)
{
    const auto removeNow = [document] {
        // Already gone (or never made) is fine: nothing to report.
        if (!document.isEmpty())
            SitesFile::removeTemporaryExport(document);
    };
    if (!model) {
        removeNow();
        return;
    }
    if (!model->isBusy()) {
        removeNow();
        model->deleteLater();
        return;
    }
    QObject::connect(model, &PeerSendModel::phaseChanged, model, [model, removeNow] {
        if (model->isBusy())
            return;
        removeNow();
        model->deleteLater();
    });
}

} // namespace

PeerSendSheet::PeerSendSheet(const PeerSendRequest &request, const NearcastConfig &config, QWidget *parent,
                             Platform::DnsSd::Backend *backend)
    : QDialog(parent), m_request(request)
{
    setObjectName(QStringLiteral("peerSendSheet"));
    setWindowTitle(title(request.siteCount));
    setAccessibleName(windowTitle());
    setWindowModality(Qt::WindowModal);

    m_browser = new PeerBrowser(config, backend, this);
    // Not a child of the sheet: a send still running when the sheet closes goes on to its end,
    // and the folder is removed only then.
    m_model = new PeerSendModel(config, backend);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *bar = new QHBoxLayout;
    bar->setContentsMargins(11, 8, 11, 8);
    m_done = new QPushButton(tr("Done"), this);
    m_done->setObjectName(QStringLiteral("sheetDone"));
    m_done->setAccessibleName(tr("Done"));
    m_done->setAutoDefault(false);
    connect(m_done, &QPushButton::clicked, this, &PeerSendSheet::finish);
    auto *heading = new QLabel(windowTitle(), this);
    heading->setObjectName(QStringLiteral("sheetTitle"));
    QFont font = heading->font();
    font.setBold(true);
    heading->setFont(font);
    bar->addWidget(m_done);
    bar->addStretch(1);
    bar->addWidget(heading);
    bar->addStretch(1);
    // Balances the button so that the title stays centred.
    bar->addSpacing(m_done->sizeHint().width());
    layout->addLayout(bar);
    auto *line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);

    m_picker = new PeerPickerView(
        m_browser, m_model, {request.fileURL}, [this](const QList<UploadReceipt> &) { finish(); },
        [this] { finish(); }, this);
    m_picker->setObjectName(QStringLiteral("peerPicker"));
    layout->addWidget(m_picker, 1);
    // At least 420 × 380, and never smaller than the picker with the bar above it needs.
    setMinimumSize(QSize(420, 380).expandedTo(layout->minimumSize()));
    resize(sizeHint().expandedTo(minimumSize()));
}

PeerSendSheet::~PeerSendSheet()
{
    // Closed without finish() (its window went away): the same clean-up, so that neither the
    // document nor the model is left behind.
    if (!m_finished)
        removeFolderAfterSend(m_model, m_request.fileURL.toLocalFile());
}

QString PeerSendSheet::title(int siteCount)
{
    return siteCount == 1 ? tr("Send Site") : tr("Send %1 Sites").arg(siteCount);
}

void PeerSendSheet::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    // The picker stays until the sheet is deleted, but hears nothing more: the model may go
    // before it.
    m_browser->disconnect(m_picker);
    if (m_model)
        m_model->disconnect(m_picker);
    removeFolderAfterSend(m_model, m_request.fileURL.toLocalFile());
    QDialog::done(QDialog::Accepted);
}

void PeerSendSheet::reject()
{
    finish();
}

PeerSendModel *PeerSendSheet::model() const
{
    return m_model;
}
