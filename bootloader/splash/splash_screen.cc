// Placeholder until the splash screen lands; replaced by its real implementation.
#include "splash/splash_screen.h"
#include "splash/splash_thread.h"

SPLASH_STATUS *splash_screen_start(ARCHIVE_STATUS *, const char *) { return nullptr; }
void splash_screen_finish(SPLASH_STATUS **splash) { *splash = nullptr; }
int splash_show_text(SPLASH_STATUS *, const TOC_ENTRY *) { return 0; }
