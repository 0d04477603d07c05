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
constexpr int ARROW_HALF_WIDTH = 5;
constexpr int ARROW_RISE = 2;
constexpr int ARROW_DROP = 4;
constexpr int CHECK_TEXT_GAP = 6;
constexpr int CHECK_TICK_WIDTH = 2;

// The active state of the panel buttons, and the disabled open button.
constexpr std::string_view PANEL_ACTIVE = "#1f2c3e";
constexpr std::string_view OPEN_BUTTON_DISABLED = "#8f6a25";

void fill(HDC dc, const RECT& rect, COLORREF colour) {
  SetDCBrushColor(dc, colour);
  FillRect(dc, &rect, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
}

void frame(HDC dc, const RECT& rect, COLORREF colour) {
  SetDCBrushColor(dc, colour);
  FrameRect(dc, &rect, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
}

void draw_text(HDC dc, std::wstring_view text, RECT rect, HFONT font, COLORREF colour,
               UINT format) {
  const HGDIOBJ old_font = SelectObject(dc, font);
  SetTextColor(dc, colour);
  SetBkMode(dc, TRANSPARENT);
  DrawTextW(dc, text.data(), static_cast<int>(text.size()), &rect,
            format | DT_NOPREFIX | DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
  SelectObject(dc, old_font);
}

}  // namespace

std::uint32_t colour_ref(std::string_view hex) {
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
    }
    return 0;
  };
  if (hex.size() != 7 || hex[0] != '#') {
    return RGB(0, 0, 0);
  }
  const auto byte = [&](std::size_t at) {
    return static_cast<BYTE>(nibble(hex[at]) * 16 + nibble(hex[at + 1]));
  };
  return RGB(byte(1), byte(3), byte(5));
}

std::uint32_t tone_colour(Tone tone) {
  switch (tone) {
    case Tone::muted:
      return colour_ref(COLORS.muted);
    case Tone::gold:
      return colour_ref(COLORS.gold);
    case Tone::green:
      return colour_ref(COLORS.green);
    case Tone::red:
      return colour_ref(COLORS.red);
    case Tone::text:
      break;
  }
  return colour_ref(COLORS.text);
}

ButtonColours flat_button_colours(FlatButton kind, ButtonState state) {
  const bool active = state.active && !state.disabled;
  ButtonColours colours;
  switch (kind) {
    case FlatButton::open:
      colours.back = colour_ref(state.disabled ? OPEN_BUTTON_DISABLED
                                : active       ? OPEN_BUTTON_ACTIVE
                                               : COLORS.gold);
      colours.fore = colour_ref(OPEN_BUTTON_TEXT);
      colours.edge = state.focused ? colour_ref(OPEN_BUTTON_TEXT) : colours.back;
      break;
    case FlatButton::panel:
      colours.back = colour_ref(active ? PANEL_ACTIVE : COLORS.panel);
      colours.fore = colour_ref(state.disabled ? COLORS.muted : COLORS.text);
      colours.edge = state.focused ? colour_ref(COLORS.gold) : colours.back;
      break;
    case FlatButton::link:
      colours.back = colour_ref(COLORS.bg);
      colours.fore = colour_ref(COLORS.gold);
      colours.edge = state.focused ? colour_ref(COLORS.gold) : colours.back;
      break;
  }
  return colours;
}

void draw_flat_button(HDC dc, const RECT& rect, std::wstring_view caption, HFONT font,
                      FlatButton kind, ButtonState state) {
  const ButtonColours colours = flat_button_colours(kind, state);
  fill(dc, rect, colours.back);
  frame(dc, rect, colours.edge);
  draw_text(dc, caption, rect, font, colours.fore, DT_CENTER);
}

void draw_selector_field(HDC dc, const RECT& field, std::wstring_view text, HFONT font,
                         bool enabled, bool focused, int dpi) {
  const auto s = [dpi](int pixels) { return scale_to_dpi(pixels, dpi); };
  fill(dc, field, colour_ref(COLORS.panel));
  if (focused) {
    frame(dc, field, colour_ref(COLORS.gold));
  }
  RECT shown = field;
  shown.left += s(SELECTOR_PAD);
  shown.right -= s(ARROW_AREA_WIDTH);
  draw_text(dc, text, shown, font, colour_ref(enabled ? COLORS.text : COLORS.muted), DT_LEFT);

  const LONG centre_x = field.right - s(ARROW_AREA_WIDTH) / 2;
  const LONG centre_y = (field.top + field.bottom) / 2;
  const POINT arrow[] = {{centre_x - s(ARROW_HALF_WIDTH), centre_y - s(ARROW_RISE)},
                         {centre_x + s(ARROW_HALF_WIDTH), centre_y - s(ARROW_RISE)},
                         {centre_x, centre_y + s(ARROW_DROP)}};
  SetDCBrushColor(dc, colour_ref(COLORS.gold));
  SetDCPenColor(dc, colour_ref(COLORS.gold));
  const HGDIOBJ old_brush = SelectObject(dc, GetStockObject(DC_BRUSH));
  const HGDIOBJ old_pen = SelectObject(dc, GetStockObject(DC_PEN));
  Polygon(dc, arrow, 3);
  SelectObject(dc, old_pen);
  SelectObject(dc, old_brush);
}

void draw_selector_entry(HDC dc, const RECT& item, std::wstring_view text, HFONT font, bool chosen,
                         bool enabled, int dpi) {
  fill(dc, item, colour_ref(chosen ? COLORS.gold : COLORS.panel));
  RECT shown = item;
  shown.left += scale_to_dpi(SELECTOR_PAD, dpi);
  const std::string_view colour = chosen ? OPEN_BUTTON_TEXT : enabled ? COLORS.text : COLORS.muted;
  draw_text(dc, text, shown, font, colour_ref(colour), DT_LEFT);
}

void draw_remember_box(HDC dc, const RECT& rect, std::wstring_view text, HFONT font,
                       RememberState state, int dpi) {
  const auto s = [dpi](int pixels) { return scale_to_dpi(pixels, dpi); };
  fill(dc, rect, colour_ref(COLORS.bg));
  const int size = s(CHECK_BOX_SIZE);
  const LONG top = rect.top + (rect.bottom - rect.top - size) / 2;
  const RECT indicator{rect.left + s(1), top, rect.left + s(1) + size, top + size};
  fill(dc, indicator, colour_ref(state.checked ? COLORS.panel : COLORS.bg));
  frame(dc, indicator, colour_ref(state.focused ? COLORS.gold : COLORS.muted));
  if (state.checked) {
    LOGBRUSH brush{BS_SOLID, colour_ref(COLORS.gold), 0};
    const OwnedPen pen(ExtCreatePen(PS_GEOMETRIC | PS_SOLID | PS_ENDCAP_ROUND | PS_JOIN_ROUND,
                                    static_cast<DWORD>(s(CHECK_TICK_WIDTH)), &brush, 0, nullptr));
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
  const bool active = state.enabled && state.hot;
  draw_text(dc, text, shown, font, colour_ref(active ? COLORS.text : COLORS.muted), DT_LEFT);
}

void draw_entry_frame(HDC dc, const RECT& outer, bool focused) {
  fill(dc, outer, colour_ref(COLORS.panel));
  if (focused) {
    frame(dc, outer, colour_ref(COLORS.gold));
  }
}

}  // namespace unified_launcher::windows
