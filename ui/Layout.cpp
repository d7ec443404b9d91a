/*
 * Lays out child widgets in two ways when their parent is resized. Place stores a child's design
 * rectangle and anchors as dynamic properties and puts one event filter on the parent, which on
 * each resize works out the children's geometry from those properties. ScaledLayout instead keeps
 * its own list of design rectangles and multiplies them by the current size over the original
 * size.
 */
#include "Layout.h"

#include <QEvent>
#include <QVariant>
#include <cmath>

namespace ui {

namespace {

const char* const kDesign = "kadrelDesignRect";
const char* const kAnchors = "kadrelAnchors";
const char* const kParentDesign = "kadrelDesignSize";
const char* const kFilter = "kadrelAnchorFilter";

class AnchorFilter : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize)
            Relayout(static_cast<QWidget*>(watched));
        // False lets the parent still handle its own resize.
        return false;
    }

    static void Relayout(QWidget* parent) {
        const QSize design = parent->property(kParentDesign).toSize();
        const int dw = parent->width() - design.width();
        const int dh = parent->height() - design.height();
        for (QObject* o : parent->children()) {
            auto* w = qobject_cast<QWidget*>(o);
            if (!w || !w->property(kDesign).isValid())
                continue;
            // Starting from the design rectangle, not the current geometry, keeps repeated resizes
            // from adding up and lets a child squeezed to zero recover.
            QRect r = w->property(kDesign).toRect();
            const Anchors a = AnchorsOf(w);
            // With dw = 100, a child at x 300 and 80 wide moves to x 400 if anchored right only,
            // and stays at 300 but becomes 180 wide if anchored left and right.
            if (a.testFlag(Anchor::Right)) {
                if (a.testFlag(Anchor::Left))
                    r.setWidth(std::max(0, r.width() + dw));
                else
                    r.translate(dw, 0);
            }
            if (a.testFlag(Anchor::Bottom)) {
                if (a.testFlag(Anchor::Top))
                    r.setHeight(std::max(0, r.height() + dh));
                else
                    r.translate(0, dh);
            }
            w->setGeometry(r);
        }
    }
};

} // namespace

void Place(QWidget* child, const QRect& design, Anchors anchors) {
    child->setGeometry(design);
    child->setProperty(kDesign, design);
    child->setProperty(kAnchors, int(anchors));
    QWidget* parent = child->parentWidget();
    if (parent && !parent->property(kFilter).toBool()) {
        // Without an earlier SetDesignSize, the parent's size at the first Place is the one that
        // anchors measure from.
        if (!parent->property(kParentDesign).isValid())
            SetDesignSize(parent, parent->size());
        // The parent owns the filter, so it lives as long as the parent does; the property set
        // next keeps a second one from being installed.
        parent->installEventFilter(new AnchorFilter(parent));
        parent->setProperty(kFilter, true);
    }
}

void SetDesignSize(QWidget* parent, QSize size) {
    parent->setProperty(kParentDesign, size);
}

void SetAnchors(QWidget* child, Anchors anchors) {
    child->setProperty(kAnchors, int(anchors));
}

Anchors AnchorsOf(const QWidget* child) {
    const QVariant v = child->property(kAnchors);
    return v.isValid() ? Anchors(v.toInt()) : DefaultAnchors;
}

// Both sides of originalSize must be nonzero, because the factors divide by them.
ScaledLayout::ScaledLayout(QWidget* parent, QSizeF originalSize)
    : QWidget(parent), original_(originalSize) {
    resize(originalSize.toSize());
}

void ScaledLayout::AddChild(QWidget* child, const QRectF& rect, QWidget* relativeTo) {
    QRectF abs = rect;
    // relativeTo must have been added before, or its origin counts as (0, 0). With an owner at
    // (10, 20), a rectangle at (5, 5) is stored at (15, 25).
    if (relativeTo)
        abs.translate(DesignRect(relativeTo).topLeft());
    children_.push_back({child, abs, relativeTo});
    Lay(children_.back());
}

QWidget* ScaledLayout::OwnerOf(const QWidget* child) const {
    for (const Child& c : children_)
        if (c.widget == child)
            return c.owner ? c.owner : const_cast<ScaledLayout*>(this);
    return nullptr;
}

QRectF ScaledLayout::DesignRect(const QWidget* child) const {
    for (const Child& c : children_)
        if (c.widget == child)
            return c.rect;
    return {};
}

QPointF ScaledLayout::ToDesign(const QWidget* child, QPointF inContainer) const {
    // At factor 2, container point (40, 60) becomes (20, 30), which is (5, 5) in a child whose
    // origin is (15, 25).
    return QPointF(inContainer.x() / FactorX(), inContainer.y() / FactorY()) -
           DesignRect(child).topLeft();
}

QPointF ScaledLayout::FromDesign(const QWidget* child, QPointF design) const {
    const QPointF d = design + DesignRect(child).topLeft();
    return QPointF(d.x() * FactorX(), d.y() * FactorY());
}

void ScaledLayout::Lay(const Child& c) {
    const double fx = FactorX(), fy = FactorY();
    // Round the edges, not the size, so neighbours stay flush.
    const int l = int(std::lround(c.rect.left() * fx)), t = int(std::lround(c.rect.top() * fy));
    // At factor 1.5, neighbours spanning 0 to 5 and 5 to 10 share the edge 7.5, rounded to 8, and
    // get widths 8 and 7.
    const int r = int(std::lround(c.rect.right() * fx)), b = int(std::lround(c.rect.bottom() * fy));
    c.widget->setGeometry(l, t, std::max(0, r - l), std::max(0, b - t));
}

void ScaledLayout::resizeEvent(QResizeEvent*) {
    for (const Child& c : children_)
        Lay(c);
}

} // namespace ui
