/*
 * Turns the 96-DPI layout table into pixel boxes at a window's DPI. scale_to_dpi and font_pixels
 * round to the nearest pixel through mul_div, while unscale_from_dpi rounds up. place_column walks
 * COLUMN_LAYOUT top to bottom, accumulating y and taking widget sizes from the view's measures.
 * The static_assert ties the table's order to ColumnWidget, so each box is stored at its widget's
 * index.
 */
#include "unified_launcher/column_layout.h"

#include <algorithm>
#include <cstdint>

namespace unified_launcher {

namespace {

// The boxes of a placement are indexed by ColumnWidget: the table lists every widget once, in
// the enumeration's order.
constexpr bool table_in_widget_order() {
  for (std::size_t i = 0; i < COLUMN_WIDGETS; ++i) {
    if (static_cast<std::size_t>(COLUMN_LAYOUT[i].widget) != i) {
      return false;
    }
  }
  return true;
}
static_assert(table_in_widget_order());

// a * b / c rounded to the nearest integer, halves away from zero.
int mul_div(int a, int b, int c) {
  // 64-bit product so that a large pixel count times a DPI cannot overflow int before the
  // division.
  const std::int64_t product = static_cast<std::int64_t>(a) * b;
  const std::int64_t half = c / 2;
  // Example: 5 px at 144 DPI gives 720, and (720 + 48) / 96 = 8 (7.5 rounded up); -5 gives (-720 -
  // 48) / 96 = -8, because division truncates toward zero.
  const std::int64_t rounded = product >= 0 ? (product + half) / c : (product - half) / c;
  return static_cast<int>(rounded);
}

}  // namespace

int scale_to_dpi(int pixels, int dpi) {
  return mul_div(pixels, dpi, BASE_DPI);
}

int unscale_from_dpi(int pixels, int dpi) {
  // A DPI of zero or less returns `pixels` unchanged instead of dividing by zero.
  if (dpi <= 0) {
    return pixels;
  }
  const std::int64_t product = static_cast<std::int64_t>(pixels) * BASE_DPI;
  // Ceiling division for a non-negative product: 10 px at 144 DPI gives (960 + 143) / 144 = 7,
  // from 6.67.
  return static_cast<int>((product + dpi - 1) / dpi);
}

int font_pixels(int points, int dpi) {
  // Example: 9 points at 96 DPI give 864 / 72 = 12 pixels.
  return mul_div(points, dpi, 72);
}

ColumnPlacement place_column(int client_width, int dpi, const ColumnMeasures& measures) {
  const auto s = [dpi](int pixels) { return scale_to_dpi(pixels, dpi); };
  ColumnPlacement placement;
  const int x = s(COLUMN_PAD_X);
  // Clamped so that a window narrower than the padding yields a zero-width column, not a negative
  // one.
  const int column_width = std::max(0, client_width - 2 * x);
  int y = s(COLUMN_PAD_Y);
  for (const ColumnEntry& entry : COLUMN_LAYOUT) {
    y += s(entry.above);
    Box box{x, y, column_width, 0};
    if (entry.widget == ColumnWidget::server_row) {
      const Size selector = measures.natural(entry.widget);
      const Size refresh = measures.refresh_button;
      // The row is as tall as the taller of the two widgets; each is centred by half the height
      // difference, rounded down.
      box.height = std::max(selector.height, refresh.height);
      // The refresh button is clipped to the column; the selector takes what remains after the
      // gap, never below zero.
      const int refresh_width = std::min(refresh.width, column_width);
      const int selector_width = std::max(0, column_width - refresh_width - s(SERVER_ROW_GAP));
      placement.selector = {x, y + (box.height - selector.height) / 2, selector_width,
                            selector.height};
      placement.refresh_button = {x + column_width - refresh_width,
                                  y + (box.height - refresh.height) / 2, refresh_width,
                                  refresh.height};
    } else if (entry.placement == Placement::wrapped) {
      // A wrapping widget's height is measured at its capped width, so the same widget grows
      // taller in a narrower column.
      box.width = std::min(column_width, s(WRAP_WIDTH));
      box.height = measures.wrapped_height(entry.widget, box.width);
    } else {
      const Size natural = measures.natural(entry.widget);
      if (entry.placement == Placement::left) {
        // Only a left widget narrows; a full-width one keeps column_width.
        box.width = std::min(natural.width, column_width);
      }
      box.height = natural.height;
    }
    placement.boxes[static_cast<std::size_t>(entry.widget)] = box;
    // y moves past the box and its space below; the next entry then adds its space above.
    y += box.height + s(entry.below);
  }
  placement.natural_height = y + s(COLUMN_PAD_Y);
  return placement;
}

}  // namespace unified_launcher
