// The column's placement for a view that positions its widgets itself (the Win32 view): the
// layout table of look.h, scaled from 96 DPI to the window's DPI and applied to the widgets'
// natural sizes, which the view measures. Toolkit-independent.
#pragma once

#include <array>
#include <cstddef>
#include <functional>

#include "unified_launcher/look.h"

namespace unified_launcher {

// The layout table's pixels are pixels at this DPI.
inline constexpr int BASE_DPI = 96;

// `pixels` at 96 DPI scaled to `dpi`, rounded to the nearest pixel (halves away from zero).
int scale_to_dpi(int pixels, int dpi);

// `pixels` at `dpi` expressed in pixels at 96 DPI, rounded up, so that a bound given at 96 DPI
// holds at every DPI.
int unscale_from_dpi(int pixels, int dpi);

// The em height in pixels of a font of `points` points at `dpi` (72 points to the inch).
int font_pixels(int points, int dpi);

struct Box {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  int bottom() const { return y + height; }
  int right() const { return x + width; }
  bool operator==(const Box&) const = default;
};

struct Size {
  int width = 0;
  int height = 0;
};

// What the view measures, in pixels at the window's DPI.
struct ColumnMeasures {
  // The natural size of a widget placed at the left or across the column (only a left
  // widget's width is used); for the server row, the drop-down's.
  std::function<Size(ColumnWidget)> natural;
  // The height of a wrapping widget laid out `width` pixels wide.
  std::function<int(ColumnWidget, int width)> wrapped_height;
  // The refresh button's natural size.
  Size refresh_button;
};

inline constexpr std::size_t COLUMN_WIDGETS = std::size(COLUMN_LAYOUT);

// Where every widget goes, in client-area pixels at the window's DPI.
struct ColumnPlacement {
  // By ColumnWidget; the server row's box is the whole row.
  std::array<Box, COLUMN_WIDGETS> boxes{};
  Box selector;
  Box refresh_button;
  // From the top of the column's inner spacing to the end of its bottom spacing.
  int natural_height = 0;

  const Box& operator[](ColumnWidget widget) const {
    return boxes[static_cast<std::size_t>(widget)];
  }
};

// Stacks the column in a client area `client_width` pixels wide at `dpi`: the column's inner
// spacing (COLUMN_PAD_X, COLUMN_PAD_Y), then each widget of COLUMN_LAYOUT with its spacing
// above and below. A left widget keeps its natural width (at most the column's); a
// full-width one takes the column's; a wrapping one takes the column's up to WRAP_WIDTH. In
// the server row the refresh button keeps its natural width at the right end, SERVER_ROW_GAP
// from the drop-down, which takes the rest; both are centred in the row's height.
ColumnPlacement place_column(int client_width, int dpi, const ColumnMeasures& measures);

}  // namespace unified_launcher
