#include "gnupgplugin.h"
