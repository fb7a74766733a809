/*
 * Records of Carrier file transfers between a container and the server, all in the CarrierVersion
 * family, 102. A file leaving a container starts as a download request and is answered with a
 * DownloadID. It is then sent in numbered parts on a download data connection, and each part
 * carries the ClientID and ClientSecret. A file arriving from the server starts as an upload
 * request with an UploadID. The upload data connection then opens with message 12, which holds the
 * credentials and the buffer and file limits, followed by numbered parts.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

namespace extender_protocol {

// MSG_CARRIER_FILE_DOWNLOAD_REQUEST: a file saved in a container, offered to the server.
struct CarrierFileDownloadRequest {
  std::uint32_t Version = 0;
  std::string ID;
  std::string Filename;
  std::int64_t Filesize = 0;
  std::string Hash;
  std::string ErrorMsg;
  bool operator==(const CarrierFileDownloadRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(CarrierFileDownloadRequest, (), (Version, ID, Filename, Filesize, Hash, ErrorMsg))

// MSG_CARRIER_FILE_DOWNLOAD_RESPONSE.
struct CarrierFileDownloadResponse {
  std::uint32_t Version = 0;
  std::string ID;
  std::string Filename;
  std::string DownloadID;
  std::string ErrorMsg;
  bool operator==(const CarrierFileDownloadResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(CarrierFileDownloadResponse, (), (Version, ID, Filename, DownloadID, ErrorMsg))

// MSG_CARRIER_FILE_DOWNLOAD: one part of a file on the download data connection.
struct CarrierFileDownload {
  std::uint32_t Version = 0;
  std::string ClientID;
  std::string ClientSecret;
  // PartNumber and TotalParts place this part within the file, and LastMessage flags the final
  // one. Filesize is a signed 64-bit count, as in the requests.
  std::uint32_t PartNumber = 0;
  std::uint32_t TotalParts = 0;
  bool LastMessage = false;
  std::int64_t Filesize = 0;
  std::string ErrorMsg;
  std::string Filename;
  std::vector<std::uint8_t> Data;
  bool operator==(const CarrierFileDownload&) const = default;
};
BOOST_DESCRIBE_STRUCT(CarrierFileDownload, (),
                      (Version, ClientID, ClientSecret, PartNumber, TotalParts, LastMessage, Filesize,
                       ErrorMsg, Filename, Data))

// MSG_CARRIER_FILE_UPLOAD_REQUEST: the server has a file for a container.
struct CarrierFileUploadRequest {
  std::uint32_t Version = 0;
  std::string ID;
  std::string Filename;
  std::int64_t Filesize = 0;
  std::string Hash;
  std::string UploadID;
  std::string ErrorMsg;
  bool operator==(const CarrierFileUploadRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(CarrierFileUploadRequest, (), (Version, ID, Filename, Filesize, Hash, UploadID, ErrorMsg))

// Message 12: first message on the upload data connection.
struct CarrierFileUploadResponse {
  // Number 12 has no MSG_ name, so MessageName renders this record's number as "{unknown 12}" in
  // log lines.
  std::uint32_t Version = 0;
  std::string ID;
  std::string ClientID;
  std::string ClientSecret;
  std::string UploadID;
  std::int64_t MaxBufferSize = 0;
  std::int64_t MaxFileSize = 0;
  std::int32_t TriggerDelay = 0;
  bool operator==(const CarrierFileUploadResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(CarrierFileUploadResponse, (),
                      (Version, ID, ClientID, ClientSecret, UploadID, MaxBufferSize, MaxFileSize,
                       TriggerDelay))

// MSG_CARRIER_FILE_UPLOAD: one part of a file on the upload data connection.
struct CarrierFileUpload {
  // Unlike CarrierFileDownload, these parts carry no ClientID or ClientSecret; on the upload data
  // connection those travel once, in message 12.
  std::uint32_t Version = 0;
  std::uint32_t PartNumber = 0;
  std::uint32_t TotalParts = 0;
  bool LastMessage = false;
  std::int64_t Filesize = 0;
  std::string ErrorMsg;
  std::string Filename;
  std::vector<std::uint8_t> Data;
  bool operator==(const CarrierFileUpload&) const = default;
};
BOOST_DESCRIBE_STRUCT(CarrierFileUpload, (),
                      (Version, PartNumber, TotalParts, LastMessage, Filesize, ErrorMsg, Filename, Data))

// MSG_CARRIER_FILE_DELETE_REQUEST.
struct CarrierFileDeleteRequest {
  std::uint32_t Version = 0;
  std::string ID;
  std::string Filename;
  bool operator==(const CarrierFileDeleteRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(CarrierFileDeleteRequest, (), (Version, ID, Filename))

// MSG_CARRIER_GENERIC_ERROR.
struct CarrierGenericError {
  std::uint32_t Version = 0;
  std::string ErrorMsg;
  bool operator==(const CarrierGenericError&) const = default;
};
BOOST_DESCRIBE_STRUCT(CarrierGenericError, (), (Version, ErrorMsg))

}  // namespace extender_protocol
