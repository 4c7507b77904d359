#pragma once

#include "OrvoCore/UnifiedPhotoInfo.h"

#include <QPointer>
#include <QSizeF>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QToolButton;
class QVariantAnimation;

// One photo at window size: header with previous/next, counter and "Done"; a black image area
// with zoom (pinch, double click), panning while zoomed, a reset-zoom button, a "RAW" badge and a
// horizontal swipe; and an information drawer. Arrow keys step, Escape dismisses. The view owns
// no model: the caller presents it again (present()) with the new photo after each step.
class PhotoDetailView : public QWidget {
    Q_OBJECT

public:
    static constexpr double drawerExpandedHeight = 150;
    static constexpr double drawerCollapsedHeight = 28;
    // The preview widget reaches this far beyond the photo's area on every side, so that a drop
    // shadow is not cut off; PhotoDetailPreview keeps it free.
    static constexpr double previewShadowRoom = 18;

    // One line of the drawer.
    struct InfoLine {
        enum class Kind { Row, IndentedRow, Section };
        Kind kind = Kind::Row;
        QString label;
        QString value;
        bool operator==(const InfoLine &) const = default;
    };

    // The preview widget is owned by the view from here on.
    PhotoDetailView(UnifiedPhotoInfo info, qint64 currentIndex, qint64 totalCount, std::optional<qint64> displayNumber,
                    bool canGoPrevious, bool canGoNext, bool drawerInitiallyExpanded, std::function<void()> onPrevious,
                    std::function<void()> onNext, QWidget *preview, QWidget *parent = nullptr);
    ~PhotoDetailView() override;

    // New inputs; the view's own state (drawer, zoom unless the index changes) stays.
    void present(UnifiedPhotoInfo info, qint64 currentIndex, qint64 totalCount, std::optional<qint64> displayNumber,
                 bool canGoPrevious, bool canGoNext, std::function<void()> onPrevious, std::function<void()> onNext,
                 QWidget *preview);

    const UnifiedPhotoInfo &info() const { return m_info; }
    qint64 currentIndex() const { return m_currentIndex; }
    qint64 totalCount() const { return m_totalCount; }
    qint64 displayNumber() const { return m_displayNumber; }
    bool canGoPrevious() const { return m_canGoPrevious; }
    bool canGoNext() const { return m_canGoNext; }
    QWidget *preview() const { return m_preview; }

    bool drawerExpanded() const { return m_drawerExpanded; }
    double drawerHeight() const { return m_drawerExpanded ? drawerExpandedHeight : drawerCollapsedHeight; }
    double scale() const { return m_scale; }
    double lastScale() const { return m_lastScale; }
    QSizeF offset() const { return m_offset; }
    QSizeF lastOffset() const { return m_lastOffset; }
    bool goingForward() const { return m_goingForward; }

    void showPrevious();
    void showNext();
    void resetZoom();
    void toggleZoom();
    // End of a swipe with this translation.
    void handleSwipe(QPointF translation);
    // Pinch in progress with the gesture's total magnification, and its end.
    void pinchChanged(double magnification);
    void pinchEnded();
    // Ctrl and the wheel: a notch is 120 of angle delta, positive zooms in.
    void zoomByWheel(int angleDelta);
    // Drag on the photo: translation since the drag began, and its end.
    void dragChanged(QPointF translation);
    void dragEnded();
    // Drawer gestures.
    void toggleDrawer();
    void drawerDragEnded(double verticalTranslation);
    // Closes the sheet or window that shows the view, after telling the caller.
    void dismiss();

    static QSizeF fittedImageSize(const UnifiedPhotoInfo &info, QSizeF available);
    static QList<InfoLine> infoRows(const UnifiedPhotoInfo &info);
    static std::optional<QString> durationText(double seconds);
    // Where the RAW badge's photo corner lies in an image area of this size.
    static QPointF rawBadgeOrigin(const UnifiedPhotoInfo &info, QSizeF area);

signals:
    void dismissRequested();

protected:
    void showEvent(QShowEvent *event) override;

private:
    class ImageArea;
    class InfoDrawer;
    friend class ImageArea;
    friend class InfoDrawer;

    void updateHeader();
    void rebuildDrawerRows();
    void setZoomAnimated(double scale, QSizeF offset);
    void setDrawerExpanded(bool expanded);

    UnifiedPhotoInfo m_info;
    qint64 m_currentIndex = 0;
    qint64 m_totalCount = 0;
    qint64 m_displayNumber = 1;
    bool m_canGoPrevious = false;
    bool m_canGoNext = false;
    std::function<void()> m_onPrevious;
    std::function<void()> m_onNext;

    bool m_drawerExpanded = true;
    double m_drawerDrag = 0;
    double m_scale = 1;
    double m_lastScale = 1;
    QSizeF m_offset{0, 0};
    QSizeF m_lastOffset{0, 0};
    bool m_goingForward = true;
    bool m_windowConfigured = false;

    QPointer<QWidget> m_preview;
    QToolButton *m_previousButton = nullptr;
    QToolButton *m_nextButton = nullptr;
    QLabel *m_counter = nullptr;
    QPushButton *m_doneButton = nullptr;
    ImageArea *m_imageArea = nullptr;
    InfoDrawer *m_drawer = nullptr;
};
