/*
 * Returns the platform's built-in pictures as SVG text in string literals, which have static
 * storage, so callers may keep the returned views for the whole run. Both pictures use a 64 by 64
 * view box, and Image::fromSvgData takes its size from their width and height.
 */
#include "platform/appkit/icons.h"

namespace platform::appkit::icons {

// A battery held below its top by a limit mark, on a rounded tile.
std::string_view applicationIcon() {
  return R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">
  <defs>
    <linearGradient id="tile" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#2f9c8f"/>
      <stop offset="1" stop-color="#1d5f7a"/>
    </linearGradient>
  </defs>
  <rect x="2" y="2" width="60" height="60" rx="14" fill="url(#tile)"/>
  <rect x="10" y="21" width="40" height="22" rx="5" fill="none" stroke="#ffffff" stroke-width="3"/>
  <rect x="51.5" y="27.5" width="4.5" height="9" rx="2" fill="#ffffff"/>
  <rect x="14.5" y="25.5" width="25" height="13" rx="2.5" fill="#7be07b"/>
  <path d="M43 17 V47" stroke="#ffd54a" stroke-width="2.5" stroke-linecap="round" stroke-dasharray="3 3"/>
</svg>)svg";
}

// A yellow triangle with a dark bar and dot, drawn on the same 64 by 64 grid as the application
// icon.
std::string_view caution() {
  return R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">
  <path d="M32 5 L60 55 H4 Z" fill="#f7c52b" stroke="#a57f00" stroke-width="3" stroke-linejoin="round"/>
  <rect x="28.5" y="20" width="7" height="22" rx="3.5" fill="#1f1f1f"/>
  <circle cx="32" cy="48.5" r="4" fill="#1f1f1f"/>
</svg>)svg";
}

}  // namespace platform::appkit::icons
