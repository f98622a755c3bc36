#pragma once
// The account that the sync benchmarks download, made the same way each time
// (a fixed seed): 8 notebooks and NOTES notes of about 30 KB each, ENML text
// of 4 to 12 KB, half of the notes with an image-like resource of 30 to
// 50 KB of noise, a quarter with a text-like attachment of 8 to 16 KB.

#include <cstddef>
#include <filesystem>
#include <random>
#include <string>

#include "tests/support/fake_service.h"

namespace bench {

void fill_sync_account(testsupport::FakeAccount& account, int notes);

// A new note database at `db` for the account, with the settings rows of a
// freshly created one (USN "0", backend "china").
void make_sync_database(const std::filesystem::path& db, const std::string& token,
                        const std::string& user);

// ENML-like text of at least `size` bytes: <div>s of common words.
std::string text(std::mt19937_64& rng, std::size_t size);
// `size` bytes that do not compress.
std::string noise(std::mt19937_64& rng, std::size_t size);

}  // namespace bench
