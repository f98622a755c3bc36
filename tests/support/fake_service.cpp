// Placeholder bodies; the service is being written.
#include "tests/support/fake_service.h"

#include <stdexcept>

namespace testsupport {
struct FakeServiceState {};
namespace { [[noreturn]] void nyi() { throw std::logic_error("fake service: not yet available"); } }
std::optional<std::string> RecordedCall::header(std::string_view) const { nyi(); }
const RecordedArg* RecordedCall::arg(std::string_view) const { nyi(); }
std::string RecordedCall::arg_value(std::string_view) const { nyi(); }
int RecordedCall::arg_position(std::string_view) const { nyi(); }
Fault Fault::rate_limit(int32_t) { nyi(); }
Fault Fault::rate_limit_without_duration() { nyi(); }
Fault Fault::connection_reset() { nyi(); }
Fault Fault::closed_without_reply() { nyi(); }
Fault Fault::cut_short(std::optional<size_t>) { nyi(); }
Fault Fault::bad_data() { nyi(); }
Fault Fault::http_error(int) { nyi(); }
Fault Fault::refused_token() { nyi(); }
Fault Fault::expired_token() { nyi(); }
Fault Fault::not_found(std::string) { nyi(); }
Fault Fault::system_error(int, std::string) { nyi(); }
Fault Fault::delay_only(std::chrono::milliseconds) { nyi(); }
Fault Fault::with_delay(std::chrono::milliseconds) const { nyi(); }
std::string Fault::describe() const { nyi(); }
std::string FakeAccount::username() const { nyi(); }
std::string FakeAccount::shard() const { nyi(); }
void FakeAccount::set_password(const std::string&) { nyi(); }
void FakeAccount::set_second_factor(const std::string&, const std::string&) { nyi(); }
void FakeAccount::clear_second_factor() { nyi(); }
void FakeAccount::set_password_login_disabled(bool) { nyi(); }
std::string FakeAccount::add_notebook(const std::string&, const std::string&) { nyi(); }
void FakeAccount::update_notebook(const std::string&, const std::string&, const std::string&) { nyi(); }
void FakeAccount::expunge_notebook(const std::string&) { nyi(); }
std::string FakeAccount::add_tag(const std::string&, const std::string&) { nyi(); }
void FakeAccount::expunge_tag(const std::string&) { nyi(); }
std::string FakeAccount::add_note(const std::string&, const std::string&, const std::string&,
                                  const std::vector<FakeResource>&, const std::vector<std::string>&) { nyi(); }
std::string FakeAccount::add_note(evernote::edam::Note) { nyi(); }
void FakeAccount::update_note(const std::string&, const std::function<void(evernote::edam::Note&)>&) { nyi(); }
void FakeAccount::move_to_trash(const std::string&) { nyi(); }
void FakeAccount::expunge_note(const std::string&) { nyi(); }
std::optional<evernote::edam::Note> FakeAccount::note(const std::string&) const { nyi(); }
std::string FakeAccount::add_linked_notebook(FakeAccount&, const std::string&, LinkAccess, const std::string&) { nyi(); }
void FakeAccount::set_linked_notebook_access(const std::string&, LinkAccess) { nyi(); }
void FakeAccount::expunge_linked_notebook(const std::string&) { nyi(); }
int32_t FakeAccount::update_count() const { nyi(); }
FakeService::FakeService(int) { nyi(); }
FakeService::~FakeService() = default;
int FakeService::port() const { nyi(); }
std::string FakeService::host() const { nyi(); }
std::filesystem::path FakeService::ca_file() const { nyi(); }
std::string FakeService::note_store_url(const std::string&) const { nyi(); }
FakeAccount& FakeService::account() { nyi(); }
FakeAccount& FakeService::add_account(const std::string&, const std::string&) { nyi(); }
FakeAccount* FakeService::find_account(const std::string&) { nyi(); }
std::string FakeService::developer_token() { nyi(); }
std::string FakeService::issue_token(const FakeAccount&, std::chrono::seconds) { nyi(); }
std::string FakeService::expired_token(const FakeAccount&) { nyi(); }
void FakeService::revoke_token(const std::string&) { nyi(); }
void FakeService::add_fault(const std::string&, Fault, int) { nyi(); }
void FakeService::add_fault_after(const std::string&, int, Fault, int) { nyi(); }
void FakeService::clear_faults() { nyi(); }
std::vector<RecordedCall> FakeService::calls() const { nyi(); }
std::vector<RecordedCall> FakeService::calls(const std::string&) const { nyi(); }
size_t FakeService::call_count(const std::string&) const { nyi(); }
void FakeService::clear_calls() { nyi(); }
void FakeService::on_call(std::function<void(const std::string&)>) { nyi(); }
void FakeService::add_handler(const std::string&, const std::string&, Handler) { nyi(); }
}  // namespace testsupport
