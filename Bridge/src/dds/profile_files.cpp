/*
 * Lists the profile files the middleware would pick up and checks them before a participant
 * exists. default_profiles_problem drives the rest: it gets the list from profile_files_to_read,
 * turns down a list of two, has profile_file_problem read and parse a single file, and then asks
 * the participant factory for the profile name found there. Problems travel as text, and an empty
 * string means none was found. Nothing is cached here, so each call looks at the environment and
 * the files again.
 */
#include "dds/profile_files.h"

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

#include <tinyxml2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orvek::dds {

namespace {

const char* const kVariable = "FASTDDS_DEFAULT_PROFILES_FILE";
const char* const kWorkingDirectoryFile = "DEFAULT_FASTDDS_PROFILES.xml";
const char* const kWorkingDirectory = "the working directory's default file";

// A file from the variable is shown by its path alone. When that path is empty there would be
// nothing to show, so the variable's name stands in for it.
std::string line(const ProfileFile& file, const std::string& cause) {
  const std::string subject = file.named_by != kVariable ? file.path + " (in the working directory)"
                              : file.path.empty()      ? std::string("named by ") + kVariable
                                                       : file.path;
  return "Cannot use the DDS profiles file " + subject + ": " + cause;
}

// The file's bytes; false, with the system's reason in `cause`, when it cannot be read.
bool read_file(const std::string& path, std::string& bytes, std::string& cause) {
  // Opening a directory this way succeeds and the read then fails, so such a path is reported
  // through the read error below.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    cause = std::strerror(errno);
    return false;
  }
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(n));
  // Kept before close, which may set errno itself.
  const int read_errno = errno;
  close(fd);
  if (n < 0) cause = std::strerror(read_errno);
  return n == 0;
}

// Compares device and inode, so another spelling of the path, a symbolic link or a hard link
// counts as the same file. False when either cannot be looked up.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The profile_name of the first participant profile marked as the default one, or null.
const char* default_participant_profile(const tinyxml2::XMLElement& root) {
  const auto in_profiles = [](const tinyxml2::XMLElement& profiles) -> const char* {
    for (const auto* participant = profiles.FirstChildElement("participant"); participant != nullptr;
         participant = participant->NextSiblingElement("participant")) {
      const char* is_default = participant->Attribute("is_default_profile");
      // An exact match: "1" or "True" does not mark a profile as the default here.
      if (is_default != nullptr && std::strcmp(is_default, "true") == 0) {
        const char* name = participant->Attribute("profile_name");
        // An unnamed default profile gives "", which keeps it apart from null, the sign that none
        // was found.
        return name != nullptr ? name : "";
      }
    }
    return nullptr;
  };
  // <profiles> may be the root itself or sit, even several times, under <dds>; the first block
  // with a default profile decides.
  if (std::strcmp(root.Name(), "profiles") == 0) return in_profiles(root);
  for (const auto* profiles = root.FirstChildElement("profiles"); profiles != nullptr;
       profiles = profiles->NextSiblingElement("profiles")) {
    if (const char* name = in_profiles(*profiles)) return name;
  }
  return nullptr;
}

}  // namespace

std::vector<ProfileFile> profile_files_to_read() {
  std::vector<ProfileFile> files;
  const char* named = std::getenv(kVariable);
  if (named != nullptr) files.push_back({named, kVariable});
  const char* skip = std::getenv("SKIP_DEFAULT_XML_FILE");
  const bool skipped = skip != nullptr && std::strcmp(skip, "1") == 0;
  struct stat st {};
  // lstat sees a symbolic link even when its target is gone, so a dangling link is listed and its
  // read error gets reported. When the named file does not exist, same_file is false and both
  // files are listed.
  if (!skipped && lstat(kWorkingDirectoryFile, &st) == 0 &&
      (named == nullptr || !same_file(named, kWorkingDirectoryFile))) {
    files.push_back({kWorkingDirectoryFile, kWorkingDirectory});
  }
  return files;
}

std::string profile_file_problem(const ProfileFile& file, std::string& default_profile) {
  if (file.path.empty()) return line(file, "the variable is set to an empty text; name a file, or unset it");
  std::string bytes;
  std::string cause;
  if (!read_file(file.path, bytes, cause)) return line(file, cause);
  tinyxml2::XMLDocument document;
  const tinyxml2::XMLError parsed = document.Parse(bytes.data(), bytes.size());
  if (parsed == tinyxml2::XML_ERROR_EMPTY_DOCUMENT) return line(file, "it is empty");
  if (parsed != tinyxml2::XML_SUCCESS) {
    return line(file, std::string("not valid XML (") + document.ErrorName() + " at line " +
                          std::to_string(document.ErrorLineNum()) + ")");
  }
  const tinyxml2::XMLElement* root = document.RootElement();
  if (root == nullptr || (std::strcmp(root->Name(), "dds") != 0 && std::strcmp(root->Name(), "profiles") != 0)) {
    const std::string found = root != nullptr ? "<" + std::string(root->Name()) + ">" : "none";
    return line(file, "not a Fast DDS profiles document (its root element is " + found + ", not <dds>)");
  }
  const char* name = default_participant_profile(*root);
  if (name == nullptr) {
    return line(file,
                "it holds no participant profile with is_default_profile=\"true\", so the middleware's defaults "
                "would be used");
  }
  // Copied while `document` is alive, since the pointer may refer to text that the document owns.
  // Earlier returns leave the caller's string as it was.
  default_profile = name;
  return "";
}

std::string default_profiles_problem() {
  const std::vector<ProfileFile> files = profile_files_to_read();
  // Fast DDS reads the working directory's file last, and its default profile wins.
  if (files.size() > 1) {
    return line(files[1], "its default participant profile would replace that of " + files[0].path + " (" +
                              kVariable + "); remove it, or set SKIP_DEFAULT_XML_FILE=1");
  }
  std::string default_profile;
  // At most one file is left here, so default_profile can come from no other file than files[0].
  for (const ProfileFile& file : files) {
    if (std::string problem = profile_file_problem(file, default_profile); !problem.empty()) return problem;
  }
  // Loading comes after the file checks, so a file they turn down is reported without asking the
  // middleware.
  auto factory = eprosima::fastdds::dds::DomainParticipantFactory::get_shared_instance();
  factory->load_profiles();
  eprosima::fastdds::dds::DomainParticipantQos qos;
  // With no file there is no profile name to look up, and the result is empty.
  if (!files.empty() &&
      factory->get_participant_qos_from_profile(default_profile, qos) != eprosima::fastdds::dds::RETCODE_OK) {
    return line(files[0], "Fast DDS refused its participant profile \"" + default_profile +
                              "\" (the XMLPARSER lines above say why)");
  }
  return "";
}

}  // namespace orvek::dds
