// What the Win32 view draws itself, as plain functions of what is drawn and its state: the
// flat buttons, the drop-down's closed field and its entries, the remember box and the
// entries' frame. Each paints every pixel of its rectangle and draws text as written (an "&"
// is never a mnemonic). Windows only; free of <windows.h>.
#pragma once

#include <cstdint>
#include <string_view>

#include "unified_launcher/launcher_view.h"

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

// "#rrggbb" as a COLORREF (0x00bbggrr); black for anything else.
std::uint32_t colour_ref(std::string_view hex);
// The colour of a text's meaning.
std::uint32_t tone_colour(Tone tone);

// The flat buttons: the open button, the `panel` buttons (refresh, switch) and the link-style
// account button.
enum class FlatButton { open, panel, link };

struct ButtonState {
  bool disabled = false;
  bool active = false;  // pressed, or under the pointer
  bool focused = false;
};

struct ButtonColours {
  std::uint32_t back = 0;
  std::uint32_t fore = 0;
  std::uint32_t edge = 0;  // the one-pixel border
};

// The open button is `gold` ("#ffc766" when active) with "#131820" text and a border of that
// colour with the keyboard focus; the panel buttons are `panel` with `text` (`muted` when
// disabled); the account button is `gold` on `bg` in every state. Both others show the focus
// with a `gold` border.
ButtonColours flat_button_colours(FlatButton kind, ButtonState state);

void draw_flat_button(HDC__* dc, const tagRECT& rect, std::wstring_view caption, HFONT__* font,
                      FlatButton kind, ButtonState state);

// The drop-down's closed field: `panel`, the entry's text (`muted` while disabled), the `gold`
// arrow at the right end and, with the keyboard focus, a `gold` border.
void draw_selector_field(HDC__* dc, const tagRECT& field, std::wstring_view text, HFONT__* font,
                         bool enabled, bool focused, int dpi);

// One entry of the dropped list (or of the field, when the control draws it): `text` on
// `panel`, the chosen entry "#131820" on `gold`.
void draw_selector_entry(HDC__* dc, const tagRECT& item, std::wstring_view text, HFONT__* font,
                         bool chosen, bool enabled, int dpi);

struct RememberState {
  bool checked = false;
  bool enabled = true;
  bool focused = false;
  bool hot = false;  // under the pointer
};

// The remember box: `muted` text on `bg` (`text` while the pointer is over it), an indicator
// outlined in `muted` (`gold` with the keyboard focus), filled with `panel` and ticked in
// `gold` when checked.
void draw_remember_box(HDC__* dc, const tagRECT& rect, std::wstring_view text, HFONT__* font,
                       RememberState state, int dpi);

// An entry's frame (its inner spacing, outside its client area): `panel`, with a `gold`
// border while it has the keyboard focus.
void draw_entry_frame(HDC__* dc, const tagRECT& outer, bool focused);

}  // namespace unified_launcher::windows
