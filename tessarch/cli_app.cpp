/*
 * Each of the four command entry points ignores its options and throws std::logic_error with a
 * message naming the command.
 */
#include "tessarch/cli_app.h"

#include <stdexcept>

namespace tessarch::cli_app {

void init_db(const InitDbOptions&) { throw std::logic_error("init_db is not available yet"); }
void reauth(const ReauthOptions&) { throw std::logic_error("reauth is not available yet"); }
void sync(const SyncOptions&) { throw std::logic_error("sync is not available yet"); }
void export_(const ExportOptions&) { throw std::logic_error("export is not available yet"); }

}  // namespace tessarch::cli_app
