#pragma once
// A test server the program must never carry.
