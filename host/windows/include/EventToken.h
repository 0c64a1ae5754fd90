// mingw-w64 spells this header in lower case; WebView2.h asks for it by its Windows name.
#include <eventtoken.h>
