#include "unified_launcher/column_layout.h"

#include <gtest/gtest.h>

#include <string>

namespace unified_launcher {
namespace {

TEST(ColumnLayoutTest, PixelsScaleFromNinetySixDpiToTheNearest) {
  struct Row {
    int pixels;
    int dpi;
    int scaled;
  };
  const Row rows[] = {
      {28, 96, 28}, {28, 120, 35}, {28, 144, 42}, {28, 192, 56}, {7, 120, 9},
      {1, 144, 2},  {5, 120, 6},   {3, 144, 5},   {0, 144, 0},   {650, 168, 1138},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.pixels) + " px at " + std::to_string(row.dpi));
    EXPECT_EQ(scale_to_dpi(row.pixels, row.dpi), row.scaled);
  }
}

TEST(ColumnLayoutTest, HeightsGoBackToNinetySixDpiRoundedUp) {
  struct Row {
    int pixels;
    int dpi;
    int unscaled;
  };
  const Row rows[] = {{975, 144, 650}, {976, 144, 651}, {35, 120, 28},
                      {489, 96, 489},  {1, 192, 1},     {0, 144, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.pixels) + " px at " + std::to_string(row.dpi));
    EXPECT_EQ(unscale_from_dpi(row.pixels, row.dpi), row.unscaled);
  }
}

TEST(ColumnLayoutTest, PointsBecomePixelsAtTheDpi) {
  EXPECT_EQ(font_pixels(26, 96), 35);
  EXPECT_EQ(font_pixels(11, 96), 15);
  EXPECT_EQ(font_pixels(9, 96), 12);
  EXPECT_EQ(font_pixels(10, 144), 20);
  EXPECT_EQ(font_pixels(11, 144), 22);
}

// Every widget 20 px high and 100 px wide, a wrapped line 30 px high per 100 px of width
// lost below 470, the refresh button 80 x 30.
ColumnMeasures fixed_measures(int dpi, int left_width = 100) {
  ColumnMeasures measures;
  measures.natural = [=](ColumnWidget) {
    return Size{scale_to_dpi(left_width, dpi), scale_to_dpi(20, dpi)};
  };
  measures.wrapped_height = [=](ColumnWidget, int width) {
    return width >= scale_to_dpi(470, dpi) ? scale_to_dpi(20, dpi) : scale_to_dpi(40, dpi);
  };
  measures.refresh_button = {scale_to_dpi(80, dpi), scale_to_dpi(30, dpi)};
  return measures;
}

TEST(ColumnLayoutTest, TheColumnStacksTheTableAtNinetySixDpi) {
  const ColumnPlacement p = place_column(540, 96, fixed_measures(96));
  EXPECT_EQ(p[ColumnWidget::title], (Box{28, 16, 100, 20}));
  EXPECT_EQ(p[ColumnWidget::tagline], (Box{28, 37, 100, 20}));       // 1 px above
  EXPECT_EQ(p[ColumnWidget::server_label], (Box{28, 69, 100, 20}));  // 12 px below the tagline
  // The row: 6 px above, as high as its taller part, both parts centred in it.
  EXPECT_EQ(p[ColumnWidget::server_row], (Box{28, 95, 484, 30}));
  EXPECT_EQ(p.refresh_button, (Box{432, 95, 80, 30}));
  EXPECT_EQ(p.selector, (Box{28, 100, 396, 20}));
  // Wrapped lines stop at 470 px; full-width widgets take the column.
  EXPECT_EQ(p[ColumnWidget::description], (Box{28, 131, 470, 20}));
  EXPECT_EQ(p[ColumnWidget::email], (Box{28, 187, 484, 20}));
  EXPECT_EQ(p[ColumnWidget::open_button].width, 484);
  EXPECT_EQ(p[ColumnWidget::account_button].y, p[ColumnWidget::clear_button].bottom() + 5);
  EXPECT_EQ(p.natural_height, p[ColumnWidget::account_button].bottom() + 16);
}

TEST(ColumnLayoutTest, ANarrowWindowNarrowsTheColumnAndItsLines) {
  const ColumnPlacement p = place_column(500, 96, fixed_measures(96, 1000));
  EXPECT_EQ(p[ColumnWidget::title].width, 444);  // a left widget never passes the column
  EXPECT_EQ(p[ColumnWidget::description].width, 444);
  EXPECT_EQ(p[ColumnWidget::description].height, 40);  // wraps onto more lines
  EXPECT_EQ(p.selector.width, 444 - 80 - 8);
  EXPECT_EQ(p.natural_height, place_column(540, 96, fixed_measures(96, 1000)).natural_height +
                                  3 * 20);  // three wrapped lines grew
}

TEST(ColumnLayoutTest, EverySpacingScalesWithTheDpi) {
  const ColumnPlacement p96 = place_column(540, 96, fixed_measures(96));
  const ColumnPlacement p144 = place_column(810, 144, fixed_measures(144));
  EXPECT_EQ(p144[ColumnWidget::title], (Box{42, 24, 150, 30}));
  EXPECT_EQ(p144.refresh_button.right(), 810 - 42);
  EXPECT_EQ(p144.refresh_button.x - p144.selector.right(), 12);
  EXPECT_EQ(p144[ColumnWidget::description].width, 705);
  // Each spacing is rounded on its own (1 px above the tagline becomes 2), so positions may
  // drift by a pixel per spacing above them, never more.
  for (std::size_t i = 0; i < COLUMN_WIDGETS; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(p144.boxes[i].y, p96.boxes[i].y * 1.5, static_cast<double>(i) + 0.5);
    EXPECT_EQ(p144.boxes[i].height, p96.boxes[i].height * 3 / 2);
  }
  EXPECT_EQ(p144[ColumnWidget::tagline].y, p144[ColumnWidget::title].bottom() + 2);
  EXPECT_NEAR(unscale_from_dpi(p144.natural_height, 144), p96.natural_height, 5);
}

}  // namespace
}  // namespace unified_launcher
