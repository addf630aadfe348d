#pragma once
// Checks, before a participant is created, the Fast DDS XML profile files that the
// middleware will read, so that a process told to use a profile runs with it or not at
// all. Fast DDS itself logs an error for a profile file that is missing, unreadable, not
// XML, or holds a participant profile it refuses, and then goes on with its defaults: an
// unsecured bus, announced on every interface.

#include <string>
#include <vector>

namespace orvek::dds {

// One file the middleware reads its profiles from, and how it came to be read.
struct ProfileFile {
  std::string path;
  std::string named_by;  // "FASTDDS_DEFAULT_PROFILES_FILE", or the working directory's default file
};

// The files Fast DDS 3.1 reads at DomainParticipantFactory::load_profiles, in its order:
// the file FASTDDS_DEFAULT_PROFILES_FILE names (when it is set, even to an empty text),
// then DEFAULT_FASTDDS_PROFILES.xml in the working directory when it exists, unless
// SKIP_DEFAULT_XML_FILE is "1" or it is the file the variable names.
std::vector<ProfileFile> profile_files_to_read();

// Empty when `file` can be read, is XML whose root is <dds> or <profiles>, and holds a
// participant profile with is_default_profile="true" (the one the bridge's and
// bridgectl's participants are made from); its name is then in `default_profile`.
// Otherwise one line naming the file and the cause.
std::string profile_file_problem(const ProfileFile& file, std::string& default_profile);

// Empty when profile_files_to_read gives at most one file (the working directory's
// default profile would silently replace the named file's), that file passes
// profile_file_problem, and Fast DDS, once it has loaded the profiles into the
// participant factory, holds its default participant profile; otherwise the line of
// the first fault.
std::string default_profiles_problem();

}  // namespace orvek::dds
