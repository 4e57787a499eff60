/*
 * Turns the program's key numbers and Unicode characters into X keysyms, by arithmetic where both
 * numberings run in step and by a switch elsewhere. Both functions are pure; in input.cpp their
 * results go to `Keyboard`, which finds the key code to press.
 */
#include "platform/keys.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

namespace ardun::platform {

uint32_t KeysymForVK(uint32_t vk) {
  if (vk >= '0' && vk <= '9') return vk;
  // Key numbers use the capital's ASCII code, so 75 (K) becomes 107, the keysym of k.
  if (vk >= 'A' && vk <= 'Z') return vk - 'A' + 'a';  // the unshifted letter
  if (vk >= 112 && vk <= 135) return XK_F1 + (vk - 112);
  // Keypad digits overlap the ASCII codes of small letters: 97 gives keypad 1, not the letter a.
  // Callers must therefore pass letters as capitals, which `ParseKeyCombo` ensures by upper-casing
  // first.
  if (vk >= 96 && vk <= 105) return XK_KP_0 + (vk - 96);
  switch (vk) {
    case 8:
      return XK_BackSpace;
    case 9:
      return XK_Tab;
    case 13:
      return XK_Return;
    case 16:
      return XK_Shift_L;
    case 17:
      return XK_Control_L;
    case 18:
      return XK_Alt_L;
    case 27:
      return XK_Escape;
    case 32:
      return XK_space;
    case 33:
      return XK_Prior;
    case 34:
      return XK_Next;
    case 35:
      return XK_End;
    case 36:
      return XK_Home;
    case 37:
      return XK_Left;
    case 38:
      return XK_Up;
    case 39:
      return XK_Right;
    case 40:
      return XK_Down;
    case 44:
      return XK_Print;
    case 45:
      return XK_Insert;
    case 46:
      return XK_Delete;
    case 91:
      return XK_Super_L;
    case 106:
      return XK_KP_Multiply;
    case 107:
      return XK_KP_Add;
    case 109:
      return XK_KP_Subtract;
    case 110:
      return XK_KP_Decimal;
    case 111:
      return XK_KP_Divide;
    case 173:
      return XF86XK_AudioMute;
    case 174:
      return XF86XK_AudioLowerVolume;
    case 175:
      return XF86XK_AudioRaiseVolume;
    case 176:
      return XF86XK_AudioNext;
    case 177:
      return XF86XK_AudioPrev;
    case 179:
      return XF86XK_AudioPlay;
    case 186:
      return XK_semicolon;
    case 187:
      return XK_equal;
    case 188:
      return XK_comma;
    case 189:
      return XK_minus;
    case 190:
      return XK_period;
    case 191:
      return XK_slash;
    case 192:
      return XK_grave;
    case 222:
      return XK_apostrophe;
    default:
      // 0 equals X's NoSymbol, so it can't be confused with a real keysym.
      return 0;
  }
}

uint32_t KeysymForCodePoint(char32_t cp) {
  // These control characters have keysyms that neither rule below would produce. Line feed has no
  // case because `TypeText` presses Enter for it before calling here.
  switch (cp) {
    case '\b':
      return XK_BackSpace;
    case '\t':
      return XK_Tab;
    case '\r':
      return XK_Return;
    case 0x1b:
      return XK_Escape;
    case 0x7f:
      return XK_Delete;
    default:
      break;
  }
  // Latin-1 keysyms equal their code points; every other character has the
  // Unicode keysym 0x01000000 + code point.
  if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return static_cast<uint32_t>(cp);
  // For example, the euro sign U+20AC becomes 0x010020AC.
  return 0x01000000u | static_cast<uint32_t>(cp);
}

}  // namespace ardun::platform
