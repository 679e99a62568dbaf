// A program test may use test support: the check must not name this file.
#include "DivorTestSupport/StrictControlPlane.h"
