// meridale-desktop: the desktop program. Everything happens in shell::run(), which never returns.
#include "shell/startup.h"

int main() { shell::run(); }
