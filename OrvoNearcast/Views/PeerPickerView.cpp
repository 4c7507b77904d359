/*
 * Lists the peers a browser finds and sends the given files to the one whose row is clicked. Both
 * constructors end in build(), which makes a peer pane and a progress pane and connects the
 * browser's and the model's signals. A changed peer list goes through rebuildRows() and then
 * refresh(); the other signals call refresh() alone, which picks the pane from the model's state
 * and ends in refreshProgress(). Showing the widget starts the browser and hiding it stops it. No
 * state of the send is stored here: it is read from the model each time.
 */
#include "OrvoNearcast/Views/PeerPickerView.h"

#include "OrvoUIKit/KitText.h"

#include "OrvoNearcast/NearcastSender/NearcastSender.h"
#include "OrvoNearcast/NearcastSender/PeerBrowser.h"
#include "OrvoNearcast/NearcastSender/PeerSendModel.h"

#include <QApplication>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QStackedWidget>
#include <QHash>
#include <QStyle>

namespace {

using Kind = PeerSendModel::Phase::Kind;

// Our symbol names drawn with the desktop's icons, or the style's own where the theme has none.
QIcon symbolIcon(const QString &symbol)
{
    struct Entry {
        const char *symbol;
        const char *theme;
        QStyle::StandardPixmap fallback;
    };
    // Both phone symbols share one theme icon and one fallback, so they look alike on screen; only
    // the label's "symbol" property tells them apart.
    static const Entry entries[] = {
        {"iphone", "phone", QStyle::SP_DriveNetIcon},
        {"laptopcomputer", "computer-laptop", QStyle::SP_ComputerIcon},
        {"candybarphone", "phone", QStyle::SP_DriveNetIcon},
        {"questionmark.circle", "dialog-question", QStyle::SP_MessageBoxQuestion},
        {"antenna.radiowaves.left.and.right", "network-wireless", QStyle::SP_DriveNetIcon},
        {"exclamationmark.triangle", "dialog-warning", QStyle::SP_MessageBoxWarning},
        {"exclamationmark.triangle.fill", "dialog-error", QStyle::SP_MessageBoxCritical},
        {"checkmark.circle.fill", "emblem-ok", QStyle::SP_DialogApplyButton},
    };
    for (const Entry &entry : entries) {
        if (symbol == QLatin1StringView(entry.symbol)) {
            const QIcon themed = QIcon::fromTheme(QString::fromLatin1(entry.theme));
            return themed.isNull() ? QApplication::style()->standardIcon(entry.fallback) : themed;
        }
    }
    // An unknown symbol gives a null icon, whose pixmap is null too, so the label stays blank.
    return {};
}

// Keeps the symbol's name on the label as a dynamic property, because the name cannot be read back
// from a pixmap. refreshProgress() clears the property together with the picture.
void showSymbol(QLabel *label, const QString &symbol, int size)
{
    label->setProperty("symbol", symbol);
    label->setPixmap(symbolIcon(symbol).pixmap(size, size));
}

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Dims the text with the palette's own placeholder colour instead of a fixed grey, so that it
// suits both light and dark themes.
void setSecondary(QLabel *label)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    label->setPalette(palette);
}

// Returns a changed copy of the font. A font sized in pixels reports a point size of -1; it keeps
// its size, as a negative size cannot be scaled. The weight is set in either case, so leaving out
// bold also clears boldness the font came with.
QFont scaled(QFont font, double factor, bool bold = false)
{
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * factor);
    font.setBold(bold);
    return font;
}

// One peer: a flat button whose whole face takes clicks.
class PeerRow : public QPushButton {
public:
    // m_face is worked out by the same function that takeOver() uses later, so the two can be
    // compared. Whatever the row draws from its arguments must also go into face(), or a change in
    // it would leave an outdated row on screen.
    PeerRow(const DiscoveredPeer &peer, bool selectable, const std::optional<QString> &note, QWidget *parent)
        : QPushButton(parent), m_peer(peer), m_face(face(peer, selectable, note))
    {
        setObjectName(QStringLiteral("peerRow:") + peer.id());
        setFlat(true);
        setEnabled(selectable);
        setCursor(selectable ? Qt::PointingHandCursor : Qt::ArrowCursor);
        auto *layout = new QHBoxLayout(this);
        layout->setSpacing(12);
        auto *symbol = new QLabel(this);
        symbol->setObjectName(QStringLiteral("platformSymbol"));
        symbol->setFixedWidth(28);
        symbol->setAlignment(Qt::AlignCenter);
        showSymbol(symbol, PeerPickerView::platformSymbol(peer.platform()), 24);
        layout->addWidget(symbol);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        // Device and application names come from the peer: shown as they stand.
        auto *title = KitText::plainLabel(peer.deviceName() + QStringLiteral(" - ") + peer.appName(), this);
        title->setObjectName(QStringLiteral("title"));
        texts->addWidget(title);
        if (note) {
            auto *noteLabel = KitText::plainLabel(*note, this);
            noteLabel->setObjectName(QStringLiteral("note"));
            noteLabel->setFont(scaled(noteLabel->font(), 0.85));
            setSecondary(noteLabel);
            texts->addWidget(noteLabel);
        }
        layout->addLayout(texts);
        layout->addStretch(1);
        // The face is made of labels; screen readers and the GUI tests need its words.
        setAccessibleName(note ? title->text() + QStringLiteral(", ") + *note : title->text());
        // Clicks on a name or symbol must reach the button beneath. This comes after the labels
        // are made, since findChildren() sees only those that exist by now.
        for (QLabel *label : findChildren<QLabel *>())
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
        // The effect covers the child labels as well as the button, so a row that cannot be chosen
        // fades as a whole. The widget owns the effect once it is set.
        auto *opacity = new QGraphicsOpacityEffect(this);
        opacity->setOpacity(selectable ? 1.0 : 0.5);
        setGraphicsEffect(opacity);
        setMinimumHeight(sizeHint().height());
    }
    // The button has no text or icon of its own, so QPushButton's hint would not allow for the
    // labels. The constructor fixes the minimum height from this hint; a row whose words change is
    // replaced, so the height need not be worked out again.
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QPushButton::sizeHint(); }

    const DiscoveredPeer &peer() const { return m_peer; }
    // Whether the row already shows this peer as it is now; its other details (where to reach
    // it) are taken over.
    bool takeOver(const DiscoveredPeer &peer, bool selectable, const std::optional<QString> &note)
    {
        // A peer whose note goes from "Version 1.2" to "Version 1.3" gets false here, and the
        // caller makes a new row. One that differs only in details outside the face gets true, and
        // the stored peer is swapped without any redrawing.
        if (peer.id() != m_peer.id() || face(peer, selectable, note) != m_face)
            return false;
        m_peer = peer;
        return true;
    }

private:
    // Joins everything visible into one string for comparison. The zero character keeps
    // neighbouring parts apart, so "ab" and "c" differ from "a" and "bc". The "n" tells an empty
    // note from no note, which would otherwise both add an empty string; the "s" marks a row that
    // can be chosen.
    static QString face(const DiscoveredPeer &peer, bool selectable, const std::optional<QString> &note)
    {
        return QStringList{peer.deviceName(), peer.appName(), PeerPickerView::platformSymbol(peer.platform()),
                           note.value_or(QString()), note ? QStringLiteral("n") : QString(),
                           selectable ? QStringLiteral("s") : QString()}
            .join(QChar(0));
    }

    DiscoveredPeer m_peer;
    QString m_face;
};

} // namespace

// Makes its own model as a child of the view, so the model is destroyed with it.
PeerPickerView::PeerPickerView(PeerBrowser *browser, const NearcastConfig &config, const QList<QUrl> &files,
                               FinishedHandler onFinished, DismissHandler onDismiss, QWidget *parent,
                               Platform::DnsSd::Backend *backend)
    : QWidget(parent)
    , m_browser(browser)
    , m_model(new PeerSendModel(config, backend, this))
    , m_files(files)
    , m_onFinished(std::move(onFinished))
    , m_onDismiss(std::move(onDismiss))
{
    build();
}

// Uses a model made by the caller. It is not given a parent here, so its lifetime stays the
// caller's concern, and it must outlast its use by this view.
PeerPickerView::PeerPickerView(PeerBrowser *browser, PeerSendModel *model, const QList<QUrl> &files,
                               FinishedHandler onFinished, DismissHandler onDismiss, QWidget *parent)
    : QWidget(parent)
    , m_browser(browser)
    , m_model(model)
    , m_files(files)
    , m_onFinished(std::move(onFinished))
    , m_onDismiss(std::move(onDismiss))
{
    build();
}

void PeerPickerView::build()
{
    setMinimumSize(340, 380);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    buildHeader(layout);
    layout->addWidget(divider(this));
    // The order of adding matters: refresh() selects these panes by index, 0 for the peers and 1
    // for the progress.
    m_panes = new QStackedWidget(this);
    m_panes->addWidget(buildPeerPane());
    m_panes->addWidget(buildProgressPane());
    layout->addWidget(m_panes, 1);

    // The rows are brought up to date before refresh() decides whether the list or the empty state
    // is shown.
    connect(m_browser, &PeerBrowser::peersChanged, this, [this] {
        rebuildRows();
        refresh();
    });
    connect(m_browser, &PeerBrowser::isScanningChanged, this, &PeerPickerView::refresh);
    connect(m_browser, &PeerBrowser::lastErrorChanged, this, &PeerPickerView::refresh);
    connect(m_browser, &PeerBrowser::undiscoverableServiceCountChanged, this, &PeerPickerView::refresh);
    connect(m_model, &PeerSendModel::phaseChanged, this, &PeerPickerView::refresh);
    // The browser may already know peers, and a model passed in may already be sending. No signal
    // would announce that, so the first display is brought up to date by hand, once all the
    // widgets exist.
    rebuildRows();
    refresh();
}

PeerPickerView::~PeerPickerView() = default;

void PeerPickerView::buildHeader(QVBoxLayout *layout)
{
    auto *header = new QHBoxLayout;
    header->setContentsMargins(11, 11, 11, 11);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto *title = new QLabel(tr("Send via Nearcast"), this);
    title->setObjectName(QStringLiteral("title"));
    title->setFont(scaled(title->font(), 1.0, true));
    // One file is shown by name, any other number as a count, so an empty list reads "0 files".
    const QString subtitleText =
        m_files.size() == 1 ? m_files.first().fileName() : QStringLiteral("%1 files").arg(m_files.size());
    auto *subtitle = KitText::plainLabel(subtitleText, this);
    subtitle->setObjectName(QStringLiteral("subtitle"));
    subtitle->setFont(scaled(subtitle->font(), 0.92));
    setSecondary(subtitle);
    titles->addWidget(title);
    titles->addWidget(subtitle);
    header->addLayout(titles);
    header->addStretch(1);
    m_scanning = new QProgressBar(this);
    m_scanning->setObjectName(QStringLiteral("scanning"));
    // An empty range turns the bar into Qt's moving busy indicator, as a scan has no measurable
    // progress.
    m_scanning->setRange(0, 0);
    m_scanning->setTextVisible(false);
    m_scanning->setFixedSize(48, 8);
    header->addWidget(m_scanning, 0, Qt::AlignTop);
    layout->addLayout(header);
}

QWidget *PeerPickerView::buildPeerPane()
{
    auto *pane = new QWidget(this);
    auto *layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Another stack selected by index: page 0 is the empty state, which also carries browsing
    // errors, and page 1 is the list of rows.
    m_content = new QStackedWidget(pane);
    auto *empty = new QWidget(m_content);
    empty->setObjectName(QStringLiteral("emptyState"));
    auto *emptyLayout = new QVBoxLayout(empty);
    emptyLayout->setSpacing(10);
    emptyLayout->addStretch(1);
    m_emptySymbol = new QLabel(empty);
    m_emptySymbol->setObjectName(QStringLiteral("emptySymbol"));
    m_emptySymbol->setAlignment(Qt::AlignCenter);
    m_emptyTitle = new QLabel(empty);
    m_emptyTitle->setTextFormat(Qt::PlainText);
    m_emptyTitle->setObjectName(QStringLiteral("emptyTitle"));
    m_emptyTitle->setAlignment(Qt::AlignCenter);
    m_emptyTitle->setFont(scaled(m_emptyTitle->font(), 1.0, true));
    m_emptyTitle->setWordWrap(true);
    m_emptyMessage = new QLabel(empty);
    m_emptyMessage->setTextFormat(Qt::PlainText);
    m_emptyMessage->setObjectName(QStringLiteral("emptyMessage"));
    m_emptyMessage->setAlignment(Qt::AlignCenter);
    m_emptyMessage->setWordWrap(true);
    m_emptyMessage->setContentsMargins(32, 0, 32, 0);
    m_emptyMessage->setFont(scaled(m_emptyMessage->font(), 0.85));
    setSecondary(m_emptyMessage);
    emptyLayout->addWidget(m_emptySymbol);
    emptyLayout->addWidget(m_emptyTitle);
    emptyLayout->addWidget(m_emptyMessage);
    emptyLayout->addStretch(1);
    m_content->addWidget(empty);

    auto *scroll = new QScrollArea(m_content);
    scroll->setObjectName(QStringLiteral("peerList"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    m_rows = new QWidget(scroll);
    m_rowsLayout = new QVBoxLayout(m_rows);
    m_rowsLayout->setContentsMargins(12, 8, 12, 8);
    m_rowsLayout->setSpacing(4);
    // The stretch pushes the rows to the top. It has to stay the last item, because rebuildRows()
    // takes items from the front until one is left and inserts the new rows before it.
    m_rowsLayout->addStretch(1);
    scroll->setWidget(m_rows);
    m_content->addWidget(scroll);
    layout->addWidget(m_content, 1);

    // Without a dismiss handler there is nothing for the button to do, so the whole footer is left
    // out, and the Escape shortcut with it.
    if (m_onDismiss) {
        layout->addWidget(divider(pane));
        auto *footer = new QHBoxLayout;
        footer->setContentsMargins(12, 12, 12, 12);
        footer->addStretch(1);
        auto *cancel = new QPushButton(tr("Cancel"), pane);
        cancel->setObjectName(QStringLiteral("dismiss"));
        // Qt ignores the shortcuts of hidden widgets, so Escape does not dismiss the view while
        // the progress pane covers this one.
        cancel->setShortcut(QKeySequence(Qt::Key_Escape));
        connect(cancel, &QPushButton::clicked, this, [this] {
            if (m_onDismiss)
                m_onDismiss();
        });
        footer->addWidget(cancel);
        layout->addLayout(footer);
    }
    return pane;
}

QWidget *PeerPickerView::buildProgressPane()
{
    auto *pane = new QWidget(this);
    pane->setObjectName(QStringLiteral("progressPane"));
    auto *outer = new QVBoxLayout(pane);
    outer->setContentsMargins(11, 11 + 12, 11, 11);
    outer->setSpacing(16);

    auto *statusRow = new QHBoxLayout;
    m_statusSymbol = new QLabel(pane);
    m_statusSymbol->setObjectName(QStringLiteral("statusSymbol"));
    m_status = new QLabel(pane);
    m_status->setTextFormat(Qt::PlainText);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setWordWrap(true);
    statusRow->addWidget(m_statusSymbol, 0, Qt::AlignTop);
    statusRow->addWidget(m_status, 1);
    outer->addLayout(statusRow);

    m_progress = new QProgressBar(pane);
    m_progress->setObjectName(QStringLiteral("progress"));
    m_progress->setTextVisible(false);
    outer->addWidget(m_progress);

    m_savedAs = new QLabel(pane);
    m_savedAs->setTextFormat(Qt::PlainText);
    m_savedAs->setObjectName(QStringLiteral("savedAs"));
    m_savedAs->setWordWrap(true);
    m_savedAs->setFont(scaled(m_savedAs->font(), 0.85));
    setSecondary(m_savedAs);
    outer->addWidget(m_savedAs);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancelSend = new QPushButton(tr("Cancel"), pane);
    m_cancelSend->setObjectName(QStringLiteral("cancelSend"));
    // The running send is cancelled before the model is reset. "Send another" needs only the
    // reset, since it is shown once a send has finished or failed.
    connect(m_cancelSend, &QPushButton::clicked, this, [this] {
        m_model->cancel();
        m_model->reset();
    });
    m_sendAnother = new QPushButton(tr("Send another"), pane);
    m_sendAnother->setObjectName(QStringLiteral("sendAnother"));
    connect(m_sendAnother, &QPushButton::clicked, this, [this] { m_model->reset(); });
    m_done = new QPushButton(tr("Done"), pane);
    m_done->setObjectName(QStringLiteral("done"));
    m_done->setShortcut(QKeySequence(Qt::Key_Return));
    connect(m_done, &QPushButton::clicked, this, &PeerPickerView::done);
    buttons->addWidget(m_cancelSend);
    buttons->addWidget(m_sendAnother);
    buttons->addWidget(m_done);
    outer->addLayout(buttons);
    outer->addStretch(1);
    return pane;
}

// The first file stands for the whole selection: with a.pdf and b.zip, the order of the peers,
// their notes and whether they can be chosen are all worked out for a.pdf. With no files there is
// no type to judge by, and the result is empty.
std::optional<QString> PeerPickerView::offeredMimeType() const
{
    if (m_files.isEmpty())
        return std::nullopt;
    return NearcastSender::mimeType(m_files.first());
}

std::optional<QString> PeerPickerView::offeredFilename() const
{
    if (m_files.isEmpty())
        return std::nullopt;
    return m_files.first().fileName();
}

bool PeerPickerView::isSelectable(const DiscoveredPeer &peer, const std::optional<QString> &mimeType,
                                  const std::optional<QString> &filename)
{
    // Both conditions are needed: an incompatible peer stays disabled even if its policy would
    // take the file. rowNote() tests the same two things, so a disabled row's note gives the
    // reason.
    return peer.isCompatible() && peer.accepts().accepts(mimeType, filename);
}

std::optional<QString> PeerPickerView::rowNote(const DiscoveredPeer &peer, const std::optional<QString> &mimeType,
                                               const std::optional<QString> &filename)
{
    // Incompatibility comes first because it rules the peer out whatever the file is; a note about
    // the file type would mislead.
    if (const auto reason = peer.incompatibilityReason())
        return reason;
    // For a peer that takes the file the note is only information: the application's version if
    // known, else the platform, else no note line at all.
    if (peer.accepts().accepts(mimeType, filename)) {
        if (peer.appVersion())
            return QStringLiteral("Version ") + *peer.appVersion();
        if (peer.platform())
            return PeerPlatforms::toString(*peer.platform());
        return std::nullopt;
    }
    // With the extension "heic" the note reads "Doesn't accept .heic"; a file without an
    // extension, or no file, gives "Doesn't accept this file type".
    const std::optional<QString> extension = filename ? AcceptPolicy::lowercasedExtension(*filename) : std::nullopt;
    return QStringLiteral("Doesn't accept ") + (extension ? u'.' + *extension : QStringLiteral("this file type"));
}

QString PeerPickerView::platformSymbol(const std::optional<PeerPlatform> &platform)
{
    if (!platform)
        return QStringLiteral("questionmark.circle");
    // There is no default case, so compilers can warn when a platform is added and not handled.
    // The return after the switch covers values outside the enumeration.
    switch (*platform) {
    case PeerPlatform::iOS: return QStringLiteral("iphone");
    case PeerPlatform::macOS: return QStringLiteral("laptopcomputer");
    case PeerPlatform::android: return QStringLiteral("candybarphone");
    }
    return QStringLiteral("questionmark.circle");
}

// Read from the model's present phase, so the receipts are no longer found here once the model has
// moved on to a phase without them.
QList<UploadReceipt> PeerPickerView::lastReceipts() const
{
    return m_model->phase().receipts();
}

void PeerPickerView::rebuildRows()
{
    // The row of a peer that is still here and looks the same stays, with its focus and the
    // object that assistive tools hold; only rows of peers that came, went or changed are made
    // or removed.
    QHash<QString, PeerRow *> previous;
    // Stops at one item to leave the closing stretch in place. takeAt() hands over the layout item
    // but not its widget: the rows remain children of m_rows, and each item has to be deleted
    // here.
    while (m_rowsLayout->count() > 1) {
        QLayoutItem *item = m_rowsLayout->takeAt(0);
        if (auto *row = dynamic_cast<PeerRow *>(item->widget()))
            previous.insert(row->peer().id(), row);
        else
            delete item->widget();
        delete item;
    }
    const std::optional<QString> mime = offeredMimeType();
    const std::optional<QString> name = offeredFilename();
    // Without a browser the list is empty, so every earlier row is left over and gets deleted at
    // the end.
    const QList<DiscoveredPeer> ordered = m_browser ? m_browser->peers(mime, name) : QList<DiscoveredPeer>();
    int position = 0;
    for (const DiscoveredPeer &peer : ordered) {
        const bool selectable = isSelectable(peer, mime, name);
        const std::optional<QString> note = rowNote(peer, mime, name);
        // take() also removes the entry, so what remains in the hash after the loop is the rows of
        // peers that have gone. A new peer gives a null pointer.
        PeerRow *row = previous.take(peer.id());
        bool hadFocus = false;
        if (row && !row->takeOver(peer, selectable, note)) {
            // Focus has to be read before the row is deleted; it is passed on below, after the new
            // row has its place in the layout.
            hadFocus = row->hasFocus();
            delete row;
            row = nullptr;
        }
        if (!row) {
            row = new PeerRow(peer, selectable, note, m_rows);
            // The peer is read from the row at the time of the click, not captured, so a send uses
            // the details that takeOver() stored last. The connection ends when the row is
            // deleted.
            connect(row, &QPushButton::clicked, this, [this, row] { m_model->send(m_files, row->peer()); });
        }
        // Kept and new rows alike are put back in the browser's order. Positions count up from 0,
        // which keeps them all before the stretch.
        m_rowsLayout->insertWidget(position++, row);
        // A peer that changed keeps the focus on its new row, where it can still take it.
        if (hadFocus) {
            row->show(); // now rather than when the layout gets to it: a hidden row takes no focus
            row->setFocus();
        }
    }
    qDeleteAll(previous);
}

void PeerPickerView::refresh()
{
    const bool busy = m_model->isBusy();
    const Kind kind = m_model->phase().kind();
    // A finished or failed send is no longer busy but still needs the progress pane, which shows
    // the outcome until the model is reset.
    const bool isDone = kind == Kind::finished || kind == Kind::failed;
    m_scanning->setVisible(m_browser && m_browser->isScanning() && !busy);
    m_panes->setCurrentIndex(busy || isDone ? 1 : 0);

    if (m_browser) {
        const bool hasPeers = !m_browser->peers().isEmpty();
        // The first matching case wins. An error hides even peers already listed; devices that
        // cannot be read are mentioned only when no peer was found, so one readable peer is enough
        // to show the list.
        if (const auto error = m_browser->lastError()) {
            showSymbol(m_emptySymbol, QStringLiteral("exclamationmark.triangle"), 34);
            m_emptyTitle->setText(QStringLiteral("Can't browse the network"));
            m_emptyMessage->setText(*error);
            m_content->setCurrentIndex(0);
        } else if (!hasPeers && m_browser->undiscoverableServiceCount() >= 1) {
            showSymbol(m_emptySymbol, QStringLiteral("questionmark.circle"), 34);
            m_emptyTitle->setText(QStringLiteral("Found %1 device(s), but can't read them")
                                      .arg(m_browser->undiscoverableServiceCount()));
            m_emptyMessage->setText(QStringLiteral(
                "They are advertising Nearcast but their service records are incomplete. They are probably running an "
                "older or mismatched build of the kit."));
            m_content->setCurrentIndex(0);
        } else if (!hasPeers) {
            showSymbol(m_emptySymbol, QStringLiteral("antenna.radiowaves.left.and.right"), 34);
            m_emptyTitle->setText(QStringLiteral("Looking for nearby apps\u2026"));
            m_emptyMessage->setText(QStringLiteral(
                "Make sure the other device is on the same Wi-Fi network, that the app is open and in the foreground "
                "on iOS, and that it is set to receive."));
            m_content->setCurrentIndex(0);
        } else {
            m_content->setCurrentIndex(1);
        }
    }
    // Runs even while the peer pane is in front, so the progress pane holds no text or bar from an
    // earlier send when it next appears.
    refreshProgress();
}

void PeerPickerView::refreshProgress()
{
    const PeerSendModel::Phase phase = m_model->phase();
    const Kind kind = phase.kind();
    const bool busy = m_model->isBusy();
    const std::optional<QString> status = m_model->statusText();

    m_status->setVisible(status.has_value());
    m_status->setText(status.value_or(QString()));
    QFont font = m_status->font();
    // Starts from the view's palette, not the label's, so that the red or green of an earlier
    // outcome does not carry over. The weight is set back to normal for the same reason.
    QPalette palette = this->palette();
    font.setWeight(QFont::Normal);
    if (kind == Kind::failed || kind == Kind::finished) {
        font.setWeight(QFont::DemiBold);
        palette.setColor(QPalette::WindowText, kind == Kind::failed ? QColor(Qt::red) : QColor(0, 150, 60));
        showSymbol(m_statusSymbol, kind == Kind::failed ? QStringLiteral("exclamationmark.triangle.fill")
                                                        : QStringLiteral("checkmark.circle.fill"),
                   16);
        m_statusSymbol->setVisible(status.has_value());
    } else {
        // Clears the name as well as the picture, so the label does not still claim the symbol of
        // the last outcome.
        m_statusSymbol->setProperty("symbol", QVariant());
        m_statusSymbol->clear();
        m_statusSymbol->setVisible(false);
    }
    m_status->setFont(font);
    m_status->setPalette(palette);

    if (kind == Kind::sending) {
        // The range is set each time because the waiting phases leave it empty. The bar counts in
        // thousandths: a fraction of 0.4567 gives 456, an unknown one gives 0, and anything above
        // 1 stops at 1000.
        m_progress->setRange(0, 1000);
        m_progress->setValue(int(qBound(0.0, m_model->progressFraction().value_or(0.0), 1.0) * 1000.0));
        m_progress->setVisible(true);
    } else if (kind == Kind::resolving || kind == Kind::awaitingPeerDecision) {
        // Nothing can be measured while the peer is being resolved or has yet to decide, so the
        // bar only moves to show activity.
        m_progress->setRange(0, 0);
        m_progress->setVisible(true);
    } else {
        m_progress->setVisible(false);
    }

    const QList<UploadReceipt> receipts = phase.receipts();
    // Worth saying only if the one file sent got another name, such as "a (1).txt" for "a.txt".
    // With several receipts no single name would do, so the line stays hidden. The size test also
    // guards the calls to first().
    const bool showSavedAs = kind == Kind::finished && receipts.size() == 1
                             && (!offeredFilename() || receipts.first().savedAs != *offeredFilename());
    m_savedAs->setVisible(showSavedAs);
    if (showSavedAs)
        m_savedAs->setText(tr("Saved as %1 on the other device.").arg(receipts.first().savedAs));

    m_cancelSend->setVisible(busy);
    m_sendAnother->setVisible(kind == Kind::finished || kind == Kind::failed);
    m_done->setVisible(kind == Kind::finished || kind == Kind::failed);
    m_done->setDefault(m_done->isVisible());
}

void PeerPickerView::done()
{
    // Works on a copy, so both tests below see the same phase even if the finished handler resets
    // the model. Receipts are delivered before the view is dismissed; after a failure only the
    // dismissal is reported.
    const PeerSendModel::Phase phase = m_model->phase();
    if (phase.kind() == Kind::finished && m_onFinished)
        m_onFinished(phase.receipts());
    if ((phase.kind() == Kind::finished || phase.kind() == Kind::failed) && m_onDismiss)
        m_onDismiss();
}

void PeerPickerView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, for instance when a minimised window is
    // restored. They are passed over, so browsing starts only when the program itself shows the
    // view.
    if (!event->spontaneous() && m_browser)
        m_browser->start();
}

void PeerPickerView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // The counterpart of showEvent(): minimising the window is spontaneous and leaves the browser
    // running, while hiding or closing the view from the program stops it.
    if (!event->spontaneous() && m_browser)
        m_browser->stop();
}
