// A device header that reaches up into the link: the layer check must name this line.
#pragma once

#include "link/control.h"
#include "usbdev/ring.h"
