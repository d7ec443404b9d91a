#pragma once

#include <QFlags>
#include <QObject>
#include <QRectF>
#include <QWidget>
#include <vector>

namespace ui {

enum class Anchor { Left = 1, Top = 2, Right = 4, Bottom = 8 };
Q_DECLARE_FLAGS(Anchors, Anchor)
Q_DECLARE_OPERATORS_FOR_FLAGS(Anchors)
inline constexpr Anchors DefaultAnchors = Anchors(Anchor::Left) | Anchor::Top;

// Places `child` at its design rectangle and keeps the edges named by `anchors` at their
// distance from the parent's edges when the parent is resized.
// The size at which a parent's children were laid out: anchors keep distances from it.
void SetDesignSize(QWidget* parent, QSize size);
void Place(QWidget* child, const QRect& design, Anchors anchors = DefaultAnchors);
Anchors AnchorsOf(const QWidget* child);
// Records anchors without acting on them (children of a scaling container keep their design
// units, so their anchors never move them).
void SetAnchors(QWidget* child, Anchors anchors);

// Draws its children scaled from the design size to its current size, each axis by its own
// factor; children keep their design coordinates.
class ScaledLayout : public QWidget {
    Q_OBJECT
public:
    ScaledLayout(QWidget* parent, QSizeF originalSize);

    // `child` is a widget of this layout; `rect` is in design units. `relativeTo`, another
    // child, makes the rectangle relative to that child's: Qt clips a widget to its parent,
    // so a child that lies outside its owner is laid out here beside it instead of in it.
    void AddChild(QWidget* child, const QRectF& rect, QWidget* relativeTo = nullptr);
    QWidget* OwnerOf(const QWidget* child) const;
    QRectF DesignRect(const QWidget* child) const;

    // A position in the container (its widget coordinates) in `child`'s design units,
    // through the exact transform (position / factor − the child's design origin), not the
    // child's rounded on-screen rectangle. FromDesign is its inverse.
    QPointF ToDesign(const QWidget* child, QPointF inContainer) const;
    QPointF FromDesign(const QWidget* child, QPointF design) const;

    QSizeF OriginalSize() const { return original_; }
    double FactorX() const { return width() / original_.width(); }
    double FactorY() const { return height() / original_.height(); }

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    struct Child {
        QWidget* widget;
        QRectF rect; // absolute, design units
        QWidget* owner;
    };
    void Lay(const Child& c);

    QSizeF original_;
    std::vector<Child> children_;
};

} // namespace ui
