#pragma once
// Dialog units to pixels, from a dialog font's metrics as the dialog manager of the
// template format defines them: the horizontal base unit is the average width of the
// Latin letters, the vertical one the font's height; x = dlu * base / 4, y = dlu * base / 8,
// rounded to the nearest pixel. Immutable after construction; window's thread.

#include <QFont>
#include <QRect>

namespace kavrel {

class DialogUnits {
  public:
    explicit DialogUnits(const QFont& font);
    DialogUnits(int baseX, int baseY) : baseX_(baseX), baseY_(baseY) {}

    int X(int dlu) const { return Scale(dlu, baseX_, 4); }
    int Y(int dlu) const { return Scale(dlu, baseY_, 8); }
    QRect Rect(int x, int y, int width, int height) const {
        return QRect(X(x), Y(y), X(width), Y(height));
    }
    int BaseX() const { return baseX_; }
    int BaseY() const { return baseY_; }

    // The template font: `face` first, then Japanese fonts that exist on this system.
    static QFont TemplateFont(const char* faceUtf8, int points);

  private:
    // value * numerator / denominator, rounded half away from zero.
    static int Scale(int value, int numerator, int denominator);

    int baseX_;
    int baseY_;
};

}  // namespace kavrel
