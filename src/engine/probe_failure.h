#pragma once
// What the user is told when an address cannot be probed: one Korean sentence per kind of
// failure instead of the client's or the library's own text.
#include <string>

#include "base/error.h"

namespace zephyn {

inline constexpr const char* kProbeNoAnswer = "서버가 제한 시간 안에 응답하지 않았습니다.";
inline constexpr const char* kProbeUnreachable = "서버에 연결할 수 없습니다.";
inline constexpr const char* kProbeUnknownHost = "서버 주소를 찾을 수 없습니다.";
inline constexpr const char* kProbeNoSecureConnection = "서버와 보안 연결(TLS)을 맺을 수 없습니다.";
// With what the TLS library says of the certificate (an unknown authority, another host name).
inline constexpr const char* kProbeUntrustedCertificate = "서버 인증서를 신뢰할 수 없습니다: {}";
inline constexpr const char* kProbeTooManyRedirects = "리디렉션이 너무 많습니다.";
inline constexpr const char* kProbeBadRedirect = "서버가 따라갈 수 없는 리디렉션으로 응답했습니다.";
inline constexpr const char* kProbeOwnAddress = "Zephyn 엔진 자신의 주소는 받을 수 없습니다.";
inline constexpr const char* kProbeUnreadable = "서버의 응답을 읽을 수 없습니다.";
inline constexpr const char* kProbeUnknown = "서버 정보를 확인할 수 없습니다.";
// With the status line of the answer, such as "404 Not Found".
inline constexpr const char* kProbeNotFound = "서버에 파일이 없습니다 (HTTP {}).";
inline constexpr const char* kProbeForbidden = "서버가 접근을 허용하지 않습니다 (HTTP {}).";
inline constexpr const char* kProbeServerError = "서버에 오류가 발생했습니다 (HTTP {}).";
inline constexpr const char* kProbeRefused = "서버가 요청을 거부했습니다 (HTTP {}).";

// A task's failure to reach its server: this, then the sentence below.
inline constexpr const char* kConnectionFailed = "서버 연결 실패: ";

// The sentence for a failed ProbeURL.
std::string readableProbeFailure(const Error& error);

}  // namespace zephyn
