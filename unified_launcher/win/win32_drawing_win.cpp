/*
 * Paints the launcher's owner-drawn parts with GDI. Each public function picks its colours from
 * the ColourScheme, fills its whole rectangle, frames it and draws text through draw_text, scaling
 * 96-DPI sizes with scale_to_dpi. fill and frame recolour the stock DC brush instead of creating
 * brushes; only the remember box's tick creates a pen. Every font, pen or brush selected here is
 * selected back out before returning.
 */
#include <windows.h>

#include <cmath>

#include "unified_launcher/column_layout.h"
#include "unified_launcher/look.h"
#include "unified_launcher/win/win32_drawing.h"
#include "unified_launcher/win/win32_handles.h"

namespace unified_launcher::windows {

namespace {

// The drop-down's arrow area and its arrow, the remember box's gap to its text and its tick,
// in pixels at 96 DPI.
constexpr int ARROW_AREA_WIDTH = 26;
// The arrow is a downward triangle: its flat top lies ARROW_RISE above the field's centre line,
// its point lies ARROW_DROP below it, and it spreads ARROW_HALF_WIDTH to each side.
constexpr int ARROW_HALF_WIDTH = 5;
constexpr int ARROW_RISE = 2;
constexpr int ARROW_DROP = 4;
constexpr int CHECK_TEXT_GAP = 6;
constexpr int CHECK_TICK_WIDTH = 2;

// Recolours the stock DC_BRUSH rather than creating a brush, so nothing needs deleting afterwards.
void fill(HDC dc, const RECT& rect, COLORREF colour) {
  SetDCBrushColor(dc, colour);
  FillRect(dc, &rect, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
}

// Draws a one-unit border inside rect, so it must come after fill, which would otherwise cover it.
void frame(HDC dc, const RECT& rect, COLORREF colour) {
  SetDCBrushColor(dc, colour);
  FrameRect(dc, &rect, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
}

void draw_text(HDC dc, std::wstring_view text, RECT rect, HFONT font, COLORREF colour,
               UINT format) {
  const HGDIOBJ old_font = SelectObject(dc, font);
  SetTextColor(dc, colour);
  SetBkMode(dc, TRANSPARENT);
  // DT_NOPREFIX keeps each "&" as written, and DT_END_ELLIPSIS cuts a long text with an ellipsis
  // inside rect. The transparent mode lets the fill already painted show behind the glyphs.
  DrawTextW(dc, text.data(), static_cast<int>(text.size()), &rect,
            format | DT_NOPREFIX | DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
  SelectObject(dc, old_font);
}

}  // namespace

ButtonColours flat_button_colours(FlatButton kind, ButtonState state, const ColourScheme& scheme) {
  const ButtonScheme& look = kind == FlatButton::open    ? scheme.open_button
                             : kind == FlatButton::panel ? scheme.panel_button
                                                         : scheme.link_button;
  // Disabled wins over active, so a disabled button under the pointer stays dim. The focus then
  // replaces only the border.
  ButtonColours colours = state.disabled ? look.disabled : state.active ? look.active : look.normal;
  if (state.focused) {
    colours.edge = look.focus_edge;
  }
  return colours;
}

void draw_flat_button(HDC dc, const RECT& rect, std::wstring_view caption, HFONT font,
                      FlatButton kind, ButtonState state, const ColourScheme& scheme) {
  const ButtonColours colours = flat_button_colours(kind, state, scheme);
  fill(dc, rect, colours.back);
  frame(dc, rect, colours.edge);
  draw_text(dc, caption, rect, font, colours.fore, DT_CENTER);
}

void draw_selector_field(HDC dc, const RECT& field, std::wstring_view text, HFONT font,
                         bool enabled, bool focused, int dpi, const ColourScheme& scheme) {
  const auto s = [dpi](int pixels) { return scale_to_dpi(pixels, dpi); };
  fill(dc, field, scheme.field.back);
  frame(dc, field, focused ? scheme.focus_edge : scheme.field_edge);
  RECT shown = field;
  shown.left += s(SELECTOR_PAD);
  // The text stops before the arrow area, so an ellipsis, not the text, meets the arrow.
  shown.right -= s(ARROW_AREA_WIDTH);
  draw_text(dc, text, shown, font, enabled ? scheme.field.fore : scheme.field_disabled_text,
            DT_LEFT);

  // At 96 DPI the centre sits 13 pixels in from the right edge, the middle of the 26-pixel arrow
  // area.
  const LONG centre_x = field.right - s(ARROW_AREA_WIDTH) / 2;
  const LONG centre_y = (field.top + field.bottom) / 2;
  const POINT arrow[] = {{centre_x - s(ARROW_HALF_WIDTH), centre_y - s(ARROW_RISE)},
                         {centre_x + s(ARROW_HALF_WIDTH), centre_y - s(ARROW_RISE)},
                         {centre_x, centre_y + s(ARROW_DROP)}};
  SetDCBrushColor(dc, scheme.arrow);
  SetDCPenColor(dc, scheme.arrow);
  // Polygon fills with the selected brush and outlines with the selected pen, so both are set to
  // the arrow colour.
  const HGDIOBJ old_brush = SelectObject(dc, GetStockObject(DC_BRUSH));
  const HGDIOBJ old_pen = SelectObject(dc, GetStockObject(DC_PEN));
  Polygon(dc, arrow, 3);
  SelectObject(dc, old_pen);
  SelectObject(dc, old_brush);
}

void draw_selector_entry(HDC dc, const RECT& item, std::wstring_view text, HFONT font, bool chosen,
                         bool enabled, int dpi, const ColourScheme& scheme) {
  // The chosen state wins over enabled, so a chosen entry keeps its own colours even when
  // disabled.
  fill(dc, item, chosen ? scheme.chosen_entry.back : scheme.field.back);
  RECT shown = item;
  shown.left += scale_to_dpi(SELECTOR_PAD, dpi);
  const std::uint32_t colour = chosen    ? scheme.chosen_entry.fore
                               : enabled ? scheme.field.fore
                                         : scheme.field_disabled_text;
  draw_text(dc, text, shown, font, colour, DT_LEFT);
}

void draw_remember_box(HDC dc, const RECT& rect, std::wstring_view text, HFONT font,
                       RememberState state, int dpi, const ColourScheme& scheme) {
  const auto s = [dpi](int pixels) { return scale_to_dpi(pixels, dpi); };
  fill(dc, rect, scheme.window);
  const int size = s(CHECK_BOX_SIZE);
  // Centres the indicator vertically. A 20-pixel-high rect and a 13-pixel box put the top 3 pixels
  // down, with the odd pixel left below.
  const LONG top = rect.top + (rect.bottom - rect.top - size) / 2;
  const RECT indicator{rect.left + s(1), top, rect.left + s(1) + size, top + size};
  fill(dc, indicator, state.checked ? scheme.check_fill : scheme.window);
  frame(dc, indicator, state.focused ? scheme.focus_edge : scheme.check_edge);
  if (state.checked) {
    LOGBRUSH brush{BS_SOLID, scheme.check_tick, 0};
    // A geometric pen gives a width above one with round ends and joins. OwnedPen deletes it when
    // this block ends, after the old pen has been selected back, so the pen is never deleted while
    // still selected.
    const OwnedPen pen(ExtCreatePen(PS_GEOMETRIC | PS_SOLID | PS_ENDCAP_ROUND | PS_JOIN_ROUND,
                                    static_cast<DWORD>(s(CHECK_TICK_WIDTH)), &brush, 0, nullptr));
    // Maps fractions of the box to points. With size 13 and indicator.left 10, x 0.22 gives
    // lround(12.86), which is 13.
    const auto at = [&](double x, double y) {
      return POINT{static_cast<LONG>(std::lround(indicator.left + size * x)),
                   static_cast<LONG>(std::lround(indicator.top + size * y))};
    };
    const POINT tick[] = {at(0.22, 0.52), at(0.42, 0.72), at(0.78, 0.30)};
    const HGDIOBJ old_pen = SelectObject(dc, pen.get());
    Polyline(dc, tick, 3);
    SelectObject(dc, old_pen);
  }
  RECT shown = rect;
  shown.left = indicator.right + s(CHECK_TEXT_GAP);
  // Disabled wins over hot, so a disabled box never lightens under the pointer.
  const std::uint32_t colour = !state.enabled ? scheme.check_disabled_text
                               : state.hot    ? scheme.check_hot_text
                                              : scheme.check_text;
  draw_text(dc, text, shown, font, colour, DT_LEFT);
}

void draw_entry_frame(HDC dc, const RECT& outer, bool focused, const ColourScheme& scheme) {
  fill(dc, outer, scheme.field.back);
  frame(dc, outer, focused ? scheme.focus_edge : scheme.field_edge);
}

}  // namespace unified_launcher::windows
