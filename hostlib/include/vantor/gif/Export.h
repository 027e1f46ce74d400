// What the shared library exports: everything the public headers declare
// between these two marks. The library is built with hidden visibility, so
// its internals (detail::, what src/ declares) stay inside it.
#pragma once

#define VANTOR_GIF_PUBLIC_BEGIN _Pragma("GCC visibility push(default)")
#define VANTOR_GIF_PUBLIC_END _Pragma("GCC visibility pop")
// A part declared in a public header that stays inside the library (the
// definition in src/ must say the same).
#define VANTOR_GIF_HIDDEN __attribute__((visibility("hidden")))
