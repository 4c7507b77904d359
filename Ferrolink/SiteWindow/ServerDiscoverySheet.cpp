/*
 * Shows the servers found nearby and hands the picked one to the caller's callback. Showing the
 * sheet starts the discovery and hiding it stops it; in between, its signals lead to
 * refreshStatus() for the box at the top and refreshServers() for the rows. Each row item carries
 * its whole server record, which the delegate reads to paint and pick() reads to answer. Layout
 * requests and changes of width go to fitTexts(), which keeps the sheet tall enough for its
 * wrapped texts.
 */
#include "Ferrolink/SiteWindow/ServerDiscoverySheet.h"

#include "Ferrolink/SiteWindow/ServerDiscoveryPresentation.h"
#include "Ferrolink/SiteWindow/SheetSpinner.h"
#include "OrvoUIKit/SymbolIcon.h"
#include "FerrolinkKit/ServerDiscovery.h"
#include "OrvoUIKit/KitAccessibility.h"
#include "OrvoUIKit/KitLayout.h"
#include "OrvoUIKit/KitPalette.h"
#include "OrvoUIKit/SymbolLabel.h"
#include "OrvoUIKit/WrappingLabel.h"

#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHelpEvent>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QToolTip>

#include <algorithm>

namespace P = ServerDiscoveryPresentation;

namespace {

// The floor for the sheet's height; fitTexts() raises the minimum above it when the texts need
// more.
constexpr int kMinimumHeight = 320;

// Holds the complete DiscoveredServer of a row: written by refreshServers(), read by the delegate
// and by pick().
constexpr int kServerRole = Qt::UserRole + 1;

// One server row: symbol, name over address (with the SFTP badge), liveness at the right edge.
class ServerRowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Two text lines, 2 between them and 14 of padding: with line heights of 17 and 14 a row is 47
    // high. It depends on the fonts alone and not on the server, as the list's uniform item sizes
    // require.
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        const QFontMetrics body(option.font);
        const QFontMetrics mono(KitPalette::monospaced(option.widget, 0.85));
        return {body.height() * 12, body.height() + mono.height() + 2 + 14};
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyleOptionViewItem opt(option);
        initStyleOption(&opt, index);
        // The style paints only the row's panel, with its selection and hover look; the icon, the
        // texts and the indicator are painted by hand below.
        opt.text.clear();
        opt.icon = QIcon();
        const QWidget *widget = option.widget;
        QStyle *style = widget ? widget->style() : nullptr;
        if (style)
            style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, widget);

        const auto server = index.data(kServerRole).value<DiscoveredServer>();
        const bool selected = option.state & QStyle::State_Selected;
        const QPalette &pal = option.palette;
        const QColor primary = pal.color(selected ? QPalette::HighlightedText : QPalette::Text);
        // Derived from the primary colour, so the dimmer text also suits the highlight of a
        // selected row.
        QColor secondary = primary;
        secondary.setAlphaF(0.62f);

        const QRect r = option.rect.adjusted(8, 0, -8, 0);
        const QFontMetrics body(option.font);
        const int icon = body.height() + 2;
        painter->save();
        SymbolIcon::icon(QStringLiteral("server.rack"), KitPalette::blue())
            .paint(painter, QRect(r.left(), r.center().y() - icon / 2, icon, icon));

        const QFont monoFont = KitPalette::monospaced(widget, 0.85);
        const QFontMetrics mono(monoFont);
        const int textLeft = r.left() + icon + 10;
        const int indicatorSide = body.height();
        // The indicator's square is kept free in every row, whatever its liveness, so texts do not
        // shift when a probe ends. With a body height of 17 the texts stop 25 short of the inner
        // right edge.
        const int textRight = r.right() - indicatorSide - 8;
        // Centres the two lines as one block: heights of 17 and 14 with the gap make 33, so the
        // name starts 16 above the row's centre.
        const int top = r.center().y() - (body.height() + 2 + mono.height()) / 2;
        painter->setFont(option.font);
        painter->setPen(primary);
        painter->drawText(QRect(textLeft, top, textRight - textLeft, body.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          body.elidedText(server.id, Qt::ElideRight, textRight - textLeft));

        const QString address = P::addressText(server);
        const int lineTop = top + body.height() + 2;
        painter->setFont(monoFont);
        painter->setPen(secondary);
        const QFont badgeFont = KitPalette::caption2(widget, true);
        const QFontMetrics badge(badgeFont);
        // The pill's inner padding of 8 and the gap of 4 before it. This room is set aside before
        // the address is shortened, so a long address gives way to the badge and not the other way
        // round.
        const int badgeWidth = server.advertisesSFTP ? badge.horizontalAdvance(QStringLiteral("SFTP")) + 8 + 4 : 0;
        const QString shownAddress =
            mono.elidedText(address, Qt::ElideMiddle, qMax(0, textRight - textLeft - badgeWidth));
        // Measured after shortening, so the badge follows directly behind the address as shown.
        const int addressWidth = mono.horizontalAdvance(shownAddress);
        painter->drawText(QRect(textLeft, lineTop, addressWidth + 2, mono.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          shownAddress);
        if (server.advertisesSFTP) {
            // Centres the pill on the address line: with heights of 14 for the line and 10 for the
            // badge text, the pill is 12 high and starts 1 below the line's top.
            const QRectF pill(textLeft + addressWidth + 4, lineTop + (mono.height() - badge.height() - 2) / 2.0,
                              badge.horizontalAdvance(QStringLiteral("SFTP")) + 8, badge.height() + 2);
            QColor fill = KitPalette::blue();
            fill.setAlphaF(0.15f);
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(Qt::NoPen);
            painter->setBrush(fill);
            painter->drawRoundedRect(pill, 3, 3);
            painter->setFont(badgeFont);
            painter->setPen(secondary);
            painter->drawText(pill, Qt::AlignCenter, QStringLiteral("SFTP"));
        }

        const QRect indicatorRect(r.right() - indicatorSide, r.center().y() - indicatorSide / 2, indicatorSide,
                                  indicatorSide);
        const P::Indicator shown = P::indicator(server.liveness);
        if (shown.kind == P::Indicator::Kind::Spinner) {
            // The frame is chosen at the moment of painting, so the spinner turns only as long as
            // the list is repainted; m_rowSpinTimer sees to that.
            SheetSpinner::paintFrame(*painter, indicatorRect, secondary, SheetSpinner::currentStep());
        } else if (shown.kind == P::Indicator::Kind::Symbol) {
            const QColor tint = server.liveness == DiscoveredServer::Liveness::Alive ? KitPalette::green() : secondary;
            SymbolIcon::icon(shown.symbol, tint).paint(painter, indicatorRect);
        }
        painter->restore();
    }

    // Gives the tooltip for the indicator only. The sensitive area spans the row's full height and
    // reaches 4 beyond the painted square on both sides, so it must follow any change to the
    // geometry in paint().
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override
    {
        const auto server = index.data(kServerRole).value<DiscoveredServer>();
        const P::Indicator shown = P::indicator(server.liveness);
        const QFontMetrics body(option.font);
        const QRect indicatorRect(option.rect.right() - 8 - body.height() - 4, option.rect.top(), body.height() + 8,
                                  option.rect.height());
        if (!shown.helpText.isEmpty() && indicatorRect.contains(event->pos())) {
            QToolTip::showText(event->globalPos(), shown.helpText, view);
            return true;
        }
        // Takes down the indicator's tooltip once the pointer rests elsewhere; returning true
        // keeps the view from handling the event further.
        QToolTip::hideText();
        return true;
    }
};

} // namespace

ServerDiscoverySheet::ServerDiscoverySheet(PickAction onPick, Platform::DnsSd::Backend *backend, QWidget *parent)
    : QDialog(parent)
    , m_onPick(std::move(onPick))
    , m_discovery(new ServerDiscovery(backend, this))
{
    setObjectName(QStringLiteral("nearbyServersSheet"));
    setWindowTitle(QStringLiteral("Nearby Servers"));
    setAccessibleName(QStringLiteral("Nearby Servers"));
    setWindowModality(Qt::WindowModal);
    setMinimumSize(380, kMinimumHeight);
    resize(440, 420);

    auto *column = new QVBoxLayout(this);

    // Status: the daemon out of reach, or a browse error.
    m_statusBox = new QWidget(this);
    m_statusBox->setObjectName(QStringLiteral("discoveryStatus"));
    auto *statusColumn = new QVBoxLayout(m_statusBox);
    statusColumn->setContentsMargins(0, 4, 0, 4);
    statusColumn->setSpacing(8);
    m_statusTitle = new SymbolLabel(QStringLiteral("exclamationmark.triangle.fill"), KitPalette::orange(), m_statusBox);
    m_statusTitle->setObjectName(QStringLiteral("discoveryStatusTitle"));
    m_statusTitle->label()->setFont(KitPalette::headline(this));
    statusColumn->addWidget(m_statusTitle);
    auto *detail = new WrappingLabel(m_statusBox);
    detail->setObjectName(QStringLiteral("discoveryStatusDetail"));
    // The daemon's own error text: shown as it stands, selectable, wrapped inside a long word.
    detail->setSelectable(true);
    m_statusDetail = detail;
    KitPalette::setTextColor(m_statusDetail, KitPalette::secondary(this));
    statusColumn->addWidget(m_statusDetail);
    auto *statusButtons = new QHBoxLayout;
    statusButtons->setContentsMargins(0, 2, 0, 0);
    m_tryAgain = new QPushButton(QStringLiteral("Try Again"), m_statusBox);
    m_tryAgain->setObjectName(QStringLiteral("discoveryTryAgain"));
    // Push buttons in a dialog are auto-default, so Return could press one of them. It is switched
    // off for all three buttons here, which leaves Return in the list to activate the row.
    m_tryAgain->setAutoDefault(false);
    statusButtons->addWidget(m_tryAgain);
    statusButtons->addStretch(1);
    statusColumn->addLayout(statusButtons);
    column->addWidget(m_statusBox);

    // Header of the servers section.
    auto *header = new QHBoxLayout;
    auto *headerLabel = new QLabel(QStringLiteral("Nearby Servers"), this);
    headerLabel->setFont(KitPalette::headline(this));
    header->addWidget(headerLabel);
    header->addStretch(1);
    m_headerSpinner = new SheetSpinner(this);
    m_headerSpinner->setObjectName(QStringLiteral("discoveryScanning"));
    m_headerSpinner->setAccessibleName(QStringLiteral("Scanning"));
    header->addWidget(m_headerSpinner);
    column->addLayout(header);

    m_stack = new QStackedWidget(this);
    m_list = new QListWidget(m_stack);
    m_list->setObjectName(QStringLiteral("nearbyServersList"));
    m_list->setAccessibleName(QStringLiteral("Nearby Servers"));
    m_list->setItemDelegate(new ServerRowDelegate(m_list));
    m_list->setUniformItemSizes(true);
    m_list->setMouseTracking(true);
    m_stack->addWidget(m_list);

    // The empty list: one row in the list's frame, so the section keeps its look.
    auto *emptyFrame = new QFrame(m_stack);
    emptyFrame->setObjectName(QStringLiteral("nearbyServersEmpty"));
    emptyFrame->setFrameShape(QFrame::StyledPanel);
    emptyFrame->setFrameShadow(QFrame::Sunken);
    // Base is the background colour of item views, and a plain frame fills itself with it only
    // when auto-fill is on.
    emptyFrame->setBackgroundRole(QPalette::Base);
    emptyFrame->setAutoFillBackground(true);
    m_emptyRow = emptyFrame;
    auto *emptyColumn = new QVBoxLayout(m_emptyRow);
    auto *emptyRow = new QHBoxLayout;
    emptyRow->setSpacing(8);
    emptyRow->setContentsMargins(8, 6, 8, 6);
    m_emptySpinner = new SheetSpinner(m_emptyRow);
    emptyRow->addWidget(m_emptySpinner);
    m_emptyText = new QLabel(m_emptyRow);
    m_emptyText->setObjectName(QStringLiteral("nearbyServersEmptyText"));
    KitPalette::setTextColor(m_emptyText, KitPalette::secondary(this));
    emptyRow->addWidget(m_emptyText);
    emptyRow->addStretch(1);
    emptyColumn->addLayout(emptyRow);
    emptyColumn->addStretch(1);
    m_stack->addWidget(m_emptyRow);
    // The list takes the room the texts leave, down to one row; the sheet grows for its texts.
    m_stack->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    column->addWidget(m_stack, 1);

    auto *footer = new WrappingLabel(P::footer(), this);
    footer->setObjectName(QStringLiteral("nearbyServersFooter"));
    footer->setFont(KitPalette::caption(this));
    KitPalette::setTextColor(footer, KitPalette::secondary(this));
    column->addWidget(footer);

    // There is no accept button: picking a row is what accepts the sheet.
    auto *buttons = new QDialogButtonBox(this);
    auto *scanAgain = buttons->addButton(QStringLiteral("Scan Again"), QDialogButtonBox::ResetRole);
    scanAgain->setObjectName(QStringLiteral("discoveryScanAgain"));
    scanAgain->setIcon(SymbolIcon::icon(QStringLiteral("arrow.clockwise"), palette().color(QPalette::ButtonText)));
    scanAgain->setToolTip(QStringLiteral("Scan again"));
    scanAgain->setAutoDefault(false);
    auto *cancel = buttons->addButton(QDialogButtonBox::Cancel);
    cancel->setObjectName(QStringLiteral("discoveryCancel"));
    cancel->setAutoDefault(false);
    column->addWidget(buttons);

    connect(scanAgain, &QPushButton::clicked, m_discovery, &ServerDiscovery::restart);
    connect(m_tryAgain, &QPushButton::clicked, m_discovery, &ServerDiscovery::restart);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // One user action can emit both signals, for instance a double click or a desktop style that
    // activates on a single click. Both may call pick(), since it lets only the first through.
    connect(m_list, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) { pick(m_list->row(item)); });
    connect(m_list, &QListWidget::itemActivated, this, [this](QListWidgetItem *item) { pick(m_list->row(item)); });
    // A row's accessibility action picks it, as a click does.
    KitAccessibility::setRowAction(m_list, [this](const QModelIndex &index) { pick(index.row()); });

    // Both signals share one slot because the empty row's text and the spinners depend on the
    // scan, while the page shown depends on the servers.
    connect(m_discovery, &ServerDiscovery::serversChanged, this, &ServerDiscoverySheet::refreshServers);
    connect(m_discovery, &ServerDiscovery::isScanningChanged, this, &ServerDiscoverySheet::refreshServers);
    connect(m_discovery, &ServerDiscovery::isLocalNetworkDeniedChanged, this, &ServerDiscoverySheet::refreshStatus);
    connect(m_discovery, &ServerDiscovery::lastErrorChanged, this, &ServerDiscoverySheet::refreshStatus);

    m_rowSpinTimer.setInterval(80);
    // The row spinners are painted by the delegate and are no widgets of their own, so the whole
    // viewport is repainted every 80 ms, about 12 times a second. refreshServers() starts and
    // stops the timer.
    connect(&m_rowSpinTimer, &QTimer::timeout, m_list->viewport(), qOverload<>(&QWidget::update));

    // Fills the sheet from the discovery's initial state, before any signal has arrived.
    refreshStatus();
    refreshServers();
}

ServerDiscoverySheet::~ServerDiscoverySheet() = default;

void ServerDiscoverySheet::pick(int row)
{
    QListWidgetItem *item = m_list->item(row);
    // The item is null for a row that does not exist. The flag stops a second pick until the sheet
    // is shown again.
    if (!item || m_picked)
        return;
    // Set before the callback, so a pick that arrives while the callback runs is ignored too.
    m_picked = true;
    // A copy, which stays valid even if the rows change during the callback.
    const auto server = item->data(kServerRole).value<DiscoveredServer>();
    if (m_onPick)
        m_onPick(server);
    accept();
}

void ServerDiscoverySheet::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    fitTexts();
    // Lets the same sheet object be shown and used for a pick more than once.
    m_picked = false;
    // Queued, so the discovery starts from the event loop after the show event has been dealt
    // with, and not in the middle of it.
    QMetaObject::invokeMethod(m_discovery, &ServerDiscovery::start, Qt::QueuedConnection);
}

void ServerDiscoverySheet::hideEvent(QHideEvent *event)
{
    QDialog::hideEvent(event);
    // Accepting, cancelling and closing all end in hiding, so this one place stops the discovery
    // for each of them.
    m_discovery->stop();
}

void ServerDiscoverySheet::refreshStatus()
{
    const P::Status status = P::status(m_discovery->isLocalNetworkDenied(), m_discovery->lastError());
    // Without a status the whole box is hidden and takes no room. Showing or hiding it makes the
    // layout ask to be redone, which brings event() to fitTexts().
    m_statusBox->setVisible(status.kind != P::Status::Kind::None);
    m_statusTitle->label()->setText(status.title);
    m_statusTitle->setAccessibleName(status.title);
    m_statusDetail->setText(status.detail);
    // A browse error has only its title line; the explanation and the button belong to the
    // unreachable daemon. Scan Again below calls the same restart in either case.
    m_statusDetail->setVisible(status.kind == P::Status::Kind::Denied);
    m_tryAgain->setVisible(status.kind == P::Status::Kind::Denied);
}

bool ServerDiscoverySheet::event(QEvent *event)
{
    const bool handled = QDialog::event(event);
    // Whatever changed what the sheet holds (the status shown, a text, the font), its layout
    // asks to be done again: the sheet then makes room for it.
    if (event->type() == QEvent::LayoutRequest)
        fitTexts();
    return handled;
}

void ServerDiscoverySheet::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    // Narrower, the texts wrap onto more lines.
    if (event->size().width() != event->oldSize().width())
        fitTexts();
}

void ServerDiscoverySheet::fitTexts()
{
    QLayout *column = layout();
    // The steps below change the layout and may resize the sheet, and both kinds of event can lead
    // back here; the flag keeps the method from running inside itself.
    if (!column || m_fitting)
        return;
    m_fitting = true;
    // One row's height is the least the list area may shrink to. It is set before the layout is
    // activated, so that the layout works with the current value.
    m_stack->setMinimumHeight(m_emptyRow->minimumSizeHint().height());
    column->activate();
    // Never so short that a text is cut: the status, the footer and one row of the list, with
    // their lines wrapped at the sheet's width. Larger fonts and the status's explanation need
    // more than the sheet's usual size. (The list's ignored size hint counts as nothing in the
    // total: its one row is added.)
    const int needed = std::max(kMinimumHeight, column->totalHeightForWidth(width()) + m_stack->minimumHeight());
    // Texts of 300 and a row of 40 give a minimum of 340, while 200 and 40 stay at the floor of
    // 320. The minimum also comes down again when the status goes away.
    if (minimumHeight() != needed)
        setMinimumHeight(needed);
    KitLayout::growToFit(this);
    m_fitting = false;
}

void ServerDiscoverySheet::refreshServers()
{
    const QList<DiscoveredServer> servers = m_discovery->servers();
    const bool scanning = m_discovery->isScanning();
    m_headerSpinner->setVisible(scanning);
    m_emptySpinner->setVisible(scanning);
    m_emptyText->setText(P::emptyText(scanning));
    m_stack->setCurrentWidget(servers.isEmpty() ? m_emptyRow : static_cast<QWidget *>(m_list));

    // Keep the rows (and the selection) where the list only changed values.
    const QString current = m_list->currentItem() ? m_list->currentItem()->data(Qt::DisplayRole).toString() : QString();
    // Rows are matched to servers by position: surplus rows go from the end, and the others are
    // overwritten below. With five rows and three servers, rows 4 and 3 are removed. takeItem
    // gives up ownership, hence the delete.
    while (m_list->count() > servers.size())
        delete m_list->takeItem(m_list->count() - 1);
    bool probing = false;
    for (int i = 0; i < servers.size(); ++i) {
        const DiscoveredServer &server = servers.at(i);
        QListWidgetItem *item = m_list->item(i);
        if (!item) {
            // Constructing an item with the list as parent appends it. As rows 0 to i - 1 exist by
            // now, it lands at row i.
            item = new QListWidgetItem(m_list);
        }
        item->setData(Qt::DisplayRole, server.id);
        item->setData(Qt::AccessibleTextRole, P::accessibleText(server));
        item->setData(kServerRole, QVariant::fromValue(server));
        // The current row follows the server's id and not its position: if the current server
        // moves from row 0 to row 2, row 2 becomes current. The id was read before the rows were
        // overwritten.
        if (server.id == current)
            m_list->setCurrentItem(item);
        probing = probing || server.liveness == DiscoveredServer::Liveness::Probing;
    }
    // A single row being probed is enough to keep the timer going; without one the list is not
    // repainted for nothing.
    if (probing)
        m_rowSpinTimer.start();
    else
        m_rowSpinTimer.stop();
}
