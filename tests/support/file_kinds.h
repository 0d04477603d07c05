// Entries of the file system that not every platform can make: a named pipe (an entry that is
// neither file, folder nor link) and symbolic links; and renames that change only the letter
// case of a name. Tests ask first and skip, with the
// printed reason, the cases the platform cannot set up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrun_testing {

// Why this platform cannot make a special file, or nullopt when it can.
std::optional<std::string> special_files_unavailable();
// Makes a named pipe (FIFO) at `path`. Throws std::runtime_error when it cannot.
void make_special_file(const std::filesystem::path& path);

// Why this system makes no symbolic links for the test, or nullopt when it does (tried once
// and remembered).
std::optional<std::string> links_unavailable();

// Why a rename that changes only the letter case of a name does not take effect here, or
// nullopt when it does (tried once and remembered).
std::optional<std::string> case_renames_unavailable();

// Why a folder of tens of thousands of entries cannot be filled here in the time a test
// has, or nullopt when it can. Wine looks every new name up without regard to letter case by
// reading the whole folder, so filling one folder takes time that grows with the square of
// its size.
std::optional<std::string> crowded_folders_unavailable();

}  // namespace kestrun_testing
