#pragma once

#include <QByteArray>
#include <QImage>
#include <QRect>
#include <memory>

namespace ui {

// The values of a picture's colour space as sRGB's, for the screen (the standard assumption
// where no display profile is known), through Little CMS. Built from the conversion the
// decoder program worked out (ScreenConversion): the window reads no profile, so no file can
// make it build a costly transform. Only the screen copies are converted; the pictures,
// their trims and the saved files keep the source's values.
class ScreenColours {
public:
    // Nothing where the values need no conversion, or `conversion` (ScreenConversionBytes)
    // is none. Called from the window's thread only: one conversion's transforms are shared
    // by every view that shows it.
    static std::shared_ptr<const ScreenColours> For(const QByteArray& conversion);
    ~ScreenColours();
    ScreenColours(const ScreenColours&) = delete;
    ScreenColours& operator=(const ScreenColours&) = delete;

    // `area` of a screen copy (ARGB32, premultiplied or not, or RGB32) converted in place;
    // `opaque` where every pixel in it is.
    void Convert(QImage& screen, const QRect& area, bool opaque) const;

private:
    static std::shared_ptr<const ScreenColours> Build(const QByteArray& conversion);
    ScreenColours() = default;
    void* premultiplied_ = nullptr; // the transforms, as Little CMS gives them
    void* straight_ = nullptr;
    // For a matrix's conversion of opaque pixels: tables and the matrix, a few times the
    // speed of the transforms, which go through formatters pixel by pixel.
    struct Shaper;
    std::unique_ptr<const Shaper> shaper_;
};

} // namespace ui
