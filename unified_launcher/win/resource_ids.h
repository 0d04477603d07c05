// Identifiers shared by the launcher's resource script and its code; plain preprocessor
// definitions, as the resource compiler reads them.
#pragma once

// The application's icon (the Win32 view loads it as APP_ICON_RESOURCE).
#define KESTRUN_APP_ICON 1
