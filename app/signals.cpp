// WorkerSignals has no code of its own beyond what moc generates.
#include "app/signals.h"
