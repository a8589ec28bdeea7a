/*
 * Measures a font to get the base units of dialog templates, and scales values by a fraction with
 * rounding.
 */
#include "ui/DialogUnits.h"

#include <QFontMetrics>
#include <QStringList>
#include <cstdlib>

namespace kavrel {

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Average width of the 52 letters, rounded: 364 pixels give 14, then 15 / 2 = 7.
    baseX_ = (letters / 26 + 1) / 2;
    baseY_ = metrics.height();
}

QFont DialogUnits::TemplateFont(const char* faceUtf8, int points) {
    QFont font;
    font.setFamilies({QString::fromUtf8(faceUtf8), QStringLiteral("IPAPGothic"),
                      QStringLiteral("IPAGothic"), QStringLiteral("IPAexGothic")});
    font.setPointSize(points);
    return font;
}

int DialogUnits::Scale(int value, int numerator, int denominator) {
    const long long product = static_cast<long long>(value) * numerator;
    // Rounds halves away from zero: 5 * 3 / 2 gives 8, and -5 gives -8. The denominator must be
    // positive.
    const long long half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator
                                         : -((-product + half) / denominator));
}

}  // namespace kavrel
