/*
 * Records of the upgrade transfer, in the StatusVersion family, 6, per versions.hpp. The server
 * offers a package, MSG_UPGRADE_UPLOAD_RESPONSE answers the offer, and the package then arrives as
 * MSG_UPGRADE_FILE_UPLOAD parts. Unlike Carrier upload parts, each of these parts carries the
 * UploadID.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

namespace extender_protocol {

// MSG_UPGRADE_UPLOAD_REQUEST: the server offers an upgrade package.
struct UpgradeUploadRequest {
  std::uint32_t Version = 0;
  std::string Filename;
  std::int64_t Filesize = 0;
  std::string Arch;
  std::string ComponentVersion;
  std::string Hash;
  std::string UploadID;
  bool operator==(const UpgradeUploadRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(UpgradeUploadRequest, (),
                      (Version, Filename, Filesize, Arch, ComponentVersion, Hash, UploadID))

// MSG_UPGRADE_UPLOAD_RESPONSE.
struct UpgradeUploadResponse {
  std::uint32_t Version = 0;
  std::string Filename;
  std::string UploadID;
  std::string ErrorMsg;
  bool operator==(const UpgradeUploadResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(UpgradeUploadResponse, (), (Version, Filename, UploadID, ErrorMsg))

// MSG_UPGRADE_FILE_UPLOAD: one part of the package.
struct UpgradeFileUpload {
  std::uint32_t Version = 0;
  // PartNumber and TotalParts position the part. appendFileToUpgradeDir stores the first part by
  // creating or truncating the file, and appends the Data of each later part.
  std::uint32_t PartNumber = 0;
  std::uint32_t TotalParts = 0;
  bool LastMessage = false;
  std::int64_t Filesize = 0;
  std::string ErrorMsg;
  std::string UploadID;
  std::string Filename;
  std::vector<std::uint8_t> Data;
  bool operator==(const UpgradeFileUpload&) const = default;
};
BOOST_DESCRIBE_STRUCT(UpgradeFileUpload, (),
                      (Version, PartNumber, TotalParts, LastMessage, Filesize, ErrorMsg, UploadID,
                       Filename, Data))

}  // namespace extender_protocol
