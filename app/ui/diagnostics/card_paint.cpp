/*
 * Colours the labels of a card in two steps: markCardText stores a role on each label as a dynamic
 * property, and paintCardTexts later turns the roles into style sheets. The root remembers the
 * scheme it was painted in, which followCardLook compares before painting again. Labels must be
 * marked before the painting that should colour them.
 */
#include "app/ui/diagnostics/card_paint.hpp"

#include <QString>
#include <algorithm>

#include "app/ui/kit/kit_colors.hpp"

namespace qb::app {

namespace {

constexpr const char* kToneProperty = "diagTone";
// The look a card was last styled in.
constexpr const char* kLookProperty = "diagStyledLook";

std::uint32_t cardToneColor(const ThemeColors& colors, CardTone tone) {
  switch (tone) {
    case CardTone::secondary:
      return colors.onSurfaceVariant;
    case CardTone::accent:
      return cardAccentColor(colors);
    case CardTone::error:
      return colors.error;
    // Leaves the switch for the shared return, so a stored number that matches no role also gets
    // the normal text colour.
    case CardTone::normal:
      break;
  }
  return colors.onSurface;
}

}  // namespace

void markCardText(QLabel* label, CardTone tone, bool small, bool strong) {
  label->setProperty(kToneProperty, static_cast<int>(tone));
  QFont font = label->font();
  // A 10 pt font becomes 8.8 pt, while 7.5 pt would give 6.6 and is held at 7. The factor applies
  // to the current font, so marking a label small twice shrinks it twice.
  if (small) font.setPointSizeF(std::max(7.0, font.pointSizeF() * 0.88));
  if (strong) font.setWeight(QFont::DemiBold);
  label->setFont(font);
}

void paintCardTexts(QWidget* root) {
  const ColorScheme scheme = appScheme();
  root->setProperty(kLookProperty, static_cast<int>(scheme));
  const ThemeColors& colors = themeColors(scheme);
  for (QLabel* label : root->findChildren<QLabel*>()) {
    // The chip mark is tested first and wins over a tone on the same label.
    if (label->property(kCardChipProperty).toBool()) {
      label->setStyleSheet(QStringLiteral("QLabel { background-color: %1; color: %2; border-radius: 8px;"
                                          " padding: 2px 8px; }")
                               .arg(cssColor(cardErrorContainer(colors)), cssColor(colors.error)));
      continue;
    }
    const QVariant tone = label->property(kToneProperty);
    // A label that was never marked has no such property and keeps the style it has.
    if (!tone.isValid()) continue;
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; }")
                             .arg(cssColor(cardToneColor(colors, static_cast<CardTone>(tone.toInt())))));
  }
}

void followCardLook(QWidget* card) {
  paintCardTexts(card);
  // With `card` as the context object, Qt drops the connection when the card is destroyed, so the
  // captured pointer is not used after that.
  QObject::connect(&KitLook::instance(), &KitLook::changed, card, [card] {
    // The palette changes on every step of a transition; the look once.
    if (card->property(kLookProperty).toInt() == static_cast<int>(appScheme())) return;
    paintCardTexts(card);
    card->update();
  });
}

std::uint32_t cardAccentColor(const ThemeColors& colors) { return colors.tertiary; }

std::uint32_t cardErrorContainer(const ThemeColors& colors) {
  return blendArgb(colors.surface, colors.error, 0.14);
}

std::uint32_t cardSecondaryTint(const ThemeColors& colors) {
  const std::uint32_t container = blendArgb(colors.surface, colors.secondary, 0.3);
  // The mask clears the blend's own alpha before the new one is put in: 0xFFAABBCC becomes
  // 0x66AABBCC.
  return (container & 0x00FFFFFFu) | (std::uint32_t{0x66} << 24);  // 40 % of 255
}

}  // namespace qb::app
