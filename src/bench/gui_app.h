#ifndef QUENDAL_BENCH_GUI_APP_H
#define QUENDAL_BENCH_GUI_APP_H

namespace bench {
/** The one application object of the GUI benchmarks: a widget application on
 *  the offscreen platform unless one is named, with a private runtime
 *  directory removed at exit. False when another kind was made first. */
bool EnsureWidgetApplication();
} // namespace bench

#endif // QUENDAL_BENCH_GUI_APP_H
