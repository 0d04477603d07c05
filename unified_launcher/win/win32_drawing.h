// What the Win32 view draws itself, as plain functions of what is drawn, its state and the
// colour scheme in force (win32_colours.h): the flat buttons, the drop-down's closed field and
// its entries, the remember box and the entries' frame. Each paints every pixel of its
// rectangle and draws text as written (an "&" is never a mnemonic). Windows only; free of
// <windows.h>.
#pragma once

#include <cstdint>
#include <string_view>

#include "unified_launcher/win/win32_colours.h"

struct HDC__;
struct HFONT__;
struct tagRECT;

namespace unified_launcher::windows {

// The look that the layout table leaves to the view, in pixels at 96 DPI: the entries' inner
// spacing at the left and right (the border and the text's own margin included), the remember
// box's indicator and its spacing above and below, the dropped list's height and the spacing
// of its entries.
inline constexpr int ENTRY_PAD_X = 8;
inline constexpr int CHECK_BOX_SIZE = 13;
inline constexpr int CHECK_PAD_Y = 2;
inline constexpr int DROPPED_LIST_HEIGHT = 200;
inline constexpr int LIST_ITEM_PAD_Y = 4;

// The flat buttons: the open button, the `panel` buttons (refresh, switch) and the link-style
// account button.
enum class FlatButton { open, panel, link };

struct ButtonState {
  bool disabled = false;
  bool active = false;  // pressed, or under the pointer
  bool focused = false;
};

// A button's colours in `scheme`: its disabled ones while disabled (even when active), else
// its active ones when pressed or under the pointer, else its normal ones; with the keyboard
// focus, its focus border.
ButtonColours flat_button_colours(FlatButton kind, ButtonState state, const ColourScheme& scheme);

void draw_flat_button(HDC__* dc, const tagRECT& rect, std::wstring_view caption, HFONT__* font,
                      FlatButton kind, ButtonState state, const ColourScheme& scheme);

// The drop-down's closed field (`panel` in the product's colours): the entry's text, the arrow
// at the right end and, with the keyboard focus, the focus border.
void draw_selector_field(HDC__* dc, const tagRECT& field, std::wstring_view text, HFONT__* font,
                         bool enabled, bool focused, int dpi, const ColourScheme& scheme);

// One entry of the dropped list (or of the field, when the control draws it): the field's
// colours, the chosen entry in its own ("#131820" on `gold` in the product's).
void draw_selector_entry(HDC__* dc, const tagRECT& item, std::wstring_view text, HFONT__* font,
                         bool chosen, bool enabled, int dpi, const ColourScheme& scheme);

struct RememberState {
  bool checked = false;
  bool enabled = true;
  bool focused = false;
  bool hot = false;  // under the pointer
};

// The remember box, in the product's colours: `muted` text on `bg` (`text` while the pointer
// is over it), an indicator outlined in `muted` (`gold` with the keyboard focus), filled with
// `panel` and ticked in `gold` when checked.
void draw_remember_box(HDC__* dc, const tagRECT& rect, std::wstring_view text, HFONT__* font,
                       RememberState state, int dpi, const ColourScheme& scheme);

// An entry's frame (its inner spacing, outside its client area) in the field's background,
// edged, and with the focus border while it has the keyboard focus.
void draw_entry_frame(HDC__* dc, const tagRECT& outer, bool focused, const ColourScheme& scheme);

}  // namespace unified_launcher::windows
