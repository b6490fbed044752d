/*
 * Keeps one macro list of messages and expands it twice: into the enumerators here and, in
 * messages.cpp, into a constant table in the same order, so that an enumerator doubles as its
 * table index. Code picks a message by Msg, wraps the slot values in MessageArg and gets the
 * finished sentence from say, or takes a slotless one straight from text. A caller fills an {N:m}
 * slot by first turning the inner message into text, with say or text, and passing the result on.
 * The table never changes, so no call depends on an earlier one.
 */
#pragma once
// Every text the engine shows a user: its log lines, a task's error message, the API's "error"
// sentences and the few words of its own pages and dialogs. Each is defined here once, with an
// identifier and its Korean form. Slots are written {N:d} (a whole number), {N:s} (a value shown
// as it is) and {N:m} (a value that may itself be one of these messages, such as a cause).
// The page shows the texts in its other languages keyed by these identifiers; the build hands it
// this list, so a changed sentence here is a changed pattern there.
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace zephyn {

// X(name, identifier, Korean text)
#define ZEPHYN_MESSAGES(X)                                                                                                                \
  /* A task's log. */                                                                                                                     \
  X(LogQueued, "log.queued", "[대기열등록] 다운로드 큐에 등록됨 ({0:s})")                                                                 \
  X(LogHandOver, "log.handOver", "[브라우저연동] 요청 수신 ({0:m}): {1:s}")                                                               \
  X(LogResumeAsked, "log.resumeAsked", "[재개] 다운로드 이어받기 요청됨")                                                                 \
  X(LogProbing, "log.probing", "[프로빙] 원격 서버 메타데이터 및 Range 지원 확인 중: {0:s}")                                              \
  X(LogProbeRetry, "log.probeRetry", "[재시도] 서버 확인 재시도 ({0:d}/{1:d}): {2:m}")                                                    \
  X(LogAnalyzed, "log.analyzed", "[분석완료] 크기={0:m}, 멀티 세그먼트(Range)={1:s}, 서버={2:s}")                                         \
  X(LogAccelerating, "log.accelerating",                                                                                                  \
    "[가속시작] {0:d}개 병렬 세그먼트 엔진 가동 (Dynamic Work-Stealing 활성화)")                                                          \
  X(LogSegmentRetry, "log.segmentRetry", "[재시도] 세그먼트 #{0:d} 재연결 시도 ({1:d}/{2:d})...")                                         \
  X(LogSplit, "log.split",                                                                                                                \
    "[동적분할] 세그먼트 #{0:d} 생성 (세그먼트 #{1:d}의 남은 {2:m} 절반 분할 가속)")                                                      \
  X(LogConnectionLimit, "log.connectionLimit",                                                                                            \
    "[연결제한] 서버가 동시 연결 수를 제한합니다. 허용된 연결로 나머지 구간을 이어서 받습니다.")                                          \
  X(LogEncoding, "log.encoding",                                                                                                          \
    "[인코딩] 서버가 요청하지 않은 인코딩(Content-Encoding: {0:s})으로 보냈습니다. 받은 그대로 "               \
    "저장합니다.")                                                                                                                        \
  X(LogOverlapMismatch, "log.overlapMismatch",                                                                                            \
    "[겹침검사] {0:d} 바이트 위치 앞의 {1:d} 바이트가 이미 받은 내용과 다릅니다. 서버가 다른 "             \
    "위치의 바이트를 보냈거나 파일이 바뀌었습니다.")                                                                                      \
  X(LogAddressRenewed, "log.addressRenewed",                                                                                              \
    "[주소갱신] 최종 주소의 응답이 HTTP {0:d}입니다. 원래 주소에서 다시 찾습니다: {1:s}")                                                 \
  X(LogRestart, "log.restart", "[재시작] 서버의 파일이 변경되어 처음부터 다시 받습니다.")                                                 \
  X(LogSingleConnection, "log.singleConnection",                                                                                          \
    "[단일연결] 서버가 요청한 범위를 지키지 않아 하나의 연결로 처음부터 다시 받습니다.")                                                  \
  X(LogPartFileRenamed, "log.partFileRenamed",                                                                                            \
    "[이름변경] 임시 파일 자리에 다른 파일이 있어 다른 이름으로 받습니다: {0:s}")                                                         \
  X(LogTargetRenamed, "log.targetRenamed",                                                                                                \
    "[이름변경] 같은 이름의 파일이 이미 있어 다른 이름으로 저장합니다: {0:s}")                                                            \
  X(LogPartFileGone, "log.partFileGone",                                                                                                  \
    "[임시파일] 임시 파일이 삭제되었거나 다른 파일로 바뀌어 처음부터 다시 받습니다: {0:s}")                                               \
  X(LogPartFileCut, "log.partFileCut",                                                                                                    \
    "[임시파일] 임시 파일이 잘려 {0:m} 이후를 다시 받습니다: {1:s}")                                                                      \
  X(LogVerifying, "log.verifying", "[검증] 무결성 해시(SHA-256 / MD5) 고속 스트리밍 검증 중...")                                          \
  X(LogVerified, "log.verified", "[검증완료] 해시 일치 검증 성공! SHA-256: {0:s}...")                                                     \
  X(LogDigest, "log.digest", "[SHA-256] {0:s}")                                                                                           \
  X(LogCompleted, "log.completed", "[완료] 다운로드 완료! 저장 위치: {0:s}")                                                              \
  X(LogPaused, "log.paused",                                                                                                              \
    "[일시정지] 다운로드가 일시정지되었습니다. (세그먼트 오프셋 안전 저장됨)")                                                            \
  X(LogPausedStartsOver, "log.pausedStartsOver",                                                                                          \
    "[일시정지] 다운로드가 일시정지되었습니다. (이 서버는 이어받기를 지원하지 않아 다시 시작하면 " \
    "처음부터 받습니다)")                                                                                                                 \
  X(LogFailed, "log.failed", "[오류] {0:m}")                                                                                              \
  /* Written by earlier versions, which completed such a task; their logs are still shown. */                                             \
  X(LogHashMismatchKept, "log.hashMismatchKept", "[경고] 해시 불일치! 계산된 SHA-256: {0:s}")                                             \
  /* Why a task failed, and the causes inside those sentences. */                                                                         \
  X(ConnectionFailed, "error.connectionFailed", "서버 연결 실패: {0:m}")                                                                  \
  X(SegmentFailed, "error.segmentFailed", "세그먼트 다운로드 오류: {0:m}")                                                                \
  X(RetriesSpent, "error.retriesSpent", "세그먼트 #{0:d} 최대 재시도 초과: {1:m}")                                                        \
  X(NoConnectionAccepted, "error.noConnectionAccepted", "서버가 모든 연결을 받아 주지 않습니다")                                          \
  X(Stalled, "error.stalled", "응답 정지: {0:s}초 동안 받은 데이터가 없습니다")                                                           \
  X(MalformedReply, "error.malformedReply", "서버 응답의 형식이 잘못되었습니다 ({0:s})")                                                  \
  X(ReplyCut, "error.replyCut", "조기 연결 종료 (남은 바이트: {0:d})")                                                                    \
  X(ReplyCutUnknownLength, "error.replyCutUnknownLength",                                                                                 \
    "조기 연결 종료: 서버가 응답을 끝까지 보내기 전에 연결을 닫았습니다")                                                                 \
  X(WrongRange, "error.wrongRange", "요청한 범위와 다른 응답 (HTTP {0:d}, Content-Range: {1:s})")                                         \
  X(ReplyLonger, "error.replyLonger",                                                                                                     \
    "응답 크기({0:d} 바이트)가 파일 크기({1:d} 바이트)보다 큽니다")                                                                       \
  X(ReplyShorter, "error.replyShorter",                                                                                                   \
    "응답 크기({0:d} 바이트)가 파일 크기({1:d} 바이트)보다 작습니다")                                                                     \
  X(OverlapMismatch, "error.overlapMismatch", "겹침 검사 불일치 ({0:d} 바이트 위치)")                                                     \
  X(ResourceKeepsChanging, "error.resourceKeepsChanging",                                                                                 \
    "서버의 파일이 받는 동안 계속 바뀌어 중단합니다.")                                                                                    \
  X(PartFileKeepsChanging, "error.partFileKeepsChanging",                                                                                 \
    "임시 파일이 다운로드 중에 계속 잘리거나 바뀌어 중단합니다: {0:s}")                                                                   \
  X(NoRoom, "error.noRoom",                                                                                                               \
    "디스크 공간 부족: {0:s} 폴더에 {1:d} 바이트({2:m})가 필요하지만 남은 공간은 {3:d} "                          \
    "바이트({4:m})입니다")                                                                                                                \
  X(DiskWriteFailed, "error.diskWriteFailed", "디스크 쓰기 실패: {0:s}")                                                                  \
  X(PartFileNotCreated, "error.partFileNotCreated", "디스크 파일 생성 실패: {0:m}")                                                       \
  X(NoPartFileName, "error.noPartFileName", "임시 파일에 쓸 수 있는 이름이 없습니다: {0:s}")                                              \
  X(FinalMoveFailed, "error.finalMoveFailed", "파일 최종 병합/이름변경 실패: {0:m}")                                                      \
  X(NoFreeName, "error.noFreeName", "사용할 수 있는 이름이 없습니다: {0:s}")                                                              \
  X(MovedFileDiffers, "error.movedFileDiffers", "옮긴 파일이 받은 파일과 다릅니다: {0:s}")                                                \
  X(HashMismatch, "error.hashMismatch", "해시 불일치: 기대한 해시 {0:s}, 계산된 {1:s} {2:s}")                                             \
  /* Why an address could not be probed. */                                                                                               \
  X(ProbeNoAnswer, "probe.noAnswer", "서버가 제한 시간 안에 응답하지 않았습니다.")                                                        \
  X(ProbeUnreachable, "probe.unreachable", "서버에 연결할 수 없습니다.")                                                                  \
  X(ProbeUnknownHost, "probe.unknownHost", "서버 주소를 찾을 수 없습니다.")                                                               \
  X(ProbeNoSecureConnection, "probe.noSecureConnection",                                                                                  \
    "서버와 보안 연결(TLS)을 맺을 수 없습니다.")                                                                                          \
  X(ProbeUntrustedCertificate, "probe.untrustedCertificate",                                                                              \
    "서버 인증서를 신뢰할 수 없습니다: {0:s}")                                                                                            \
  X(ProbeTooManyRedirects, "probe.tooManyRedirects", "리디렉션이 너무 많습니다.")                                                         \
  X(ProbeBadRedirect, "probe.badRedirect", "서버가 따라갈 수 없는 리디렉션으로 응답했습니다.")                                            \
  X(ProbeOwnAddress, "probe.ownAddress", "Zephyn 엔진 자신의 주소는 받을 수 없습니다.")                                                   \
  X(ProbeUnreadable, "probe.unreadable", "서버의 응답을 읽을 수 없습니다.")                                                               \
  X(ProbeUnknown, "probe.unknown", "서버 정보를 확인할 수 없습니다.")                                                                     \
  X(ProbeNotFound, "probe.notFound", "서버에 파일이 없습니다 (HTTP {0:s}).")                                                              \
  X(ProbeForbidden, "probe.forbidden", "서버가 접근을 허용하지 않습니다 (HTTP {0:s}).")                                                   \
  X(ProbeServerError, "probe.serverError", "서버에 오류가 발생했습니다 (HTTP {0:s}).")                                                    \
  X(ProbeRefused, "probe.refused", "서버가 요청을 거부했습니다 (HTTP {0:s}).")                                                            \
  X(SingleStreamNote, "probe.singleStream", "단일 스트림 서버이므로 1 스레드로 연결됩니다.")                                              \
  /* The machine and its recommendations. */                                                                                              \
  X(TierWorkstation, "hardware.tierWorkstation", "울트라 멀티코어 워크스테이션")                                                          \
  X(TierHighPerformance, "hardware.tierHighPerformance", "하이퍼포먼스 시스템")                                                           \
  X(TierOptimum, "hardware.tierOptimum", "옵티멈 퍼포먼스 시스템")                                                                        \
  X(TierStandard, "hardware.tierStandard", "스탠다드 멀티스레드 시스템")                                                                  \
  X(TierLight, "hardware.tierLight", "라이트 시스템")                                                                                     \
  X(MachineRecommendation, "hardware.machineRecommendation",                                                                              \
    "{0:s} ({1:d} 논리 코어 · {2:s} GB RAM) 환경에 맞춰 대역폭을 극대화하는 파일당 {3:d} "                          \
    "스레드(동시 {4:d}개 작업)를 추천합니다.")                                                                                            \
  X(ThreadsForMachine, "hardware.threadsForMachine",                                                                                      \
    "시스템 사양({0:d}코어 · {1:s}GB RAM) 기준 {2:d} 스레드 권장")                                                                        \
  X(ThreadsForFile, "hardware.threadsForFile",                                                                                            \
    "시스템 사양({0:d}코어 · {1:s}GB RAM) 및 파일 크기({2:s} MB) 맞춤 {3:d} 스레드 권장")                                                 \
  /* The state file. */                                                                                                                   \
  X(StateKeptAside, "state.keptAside",                                                                                                    \
    "[상태파일] 상태 파일을 해석할 수 없어 {0:s} 에 보관하고 빈 목록으로 시작했습니다: {1:s}")                                            \
  X(StateNotMovable, "state.notMovable",                                                                                                  \
    "[상태파일] 상태 파일을 해석할 수 없고 옮기지도 못해 저장을 멈췄습니다. 파일은 그대로 "            \
    "둡니다: "                                                                                                                         \
    "{0:s}")                                                                                                                              \
  X(StateUnreadable, "state.unreadable",                                                                                                  \
    "[상태파일] 상태 파일을 열 수 없어 저장을 멈췄습니다. 파일은 그대로 둡니다: {0:s}")                                                   \
  X(StateNotSaved, "state.notSaved",                                                                                                      \
    "[상태파일] 상태를 저장하지 못했습니다. 다음 변경 때 다시 시도합니다: {0:s}")                                                         \
  /* The API's sentences, its pages and the desktop's dialogs. */                                                                         \
  X(InvalidUrl, "api.invalidUrl", "유효한 URL을 입력해주세요.")                                                                           \
  X(InvalidRequest, "api.invalidRequest", "잘못된 요청 형식입니다.")                                                                      \
  X(InvalidPage, "api.invalidPage", "스캔할 웹페이지 URL을 입력해주세요.")                                                                \
  X(InvalidHandOver, "api.invalidHandOver", "유효하지 않은 URL입니다.")                                                                   \
  X(WindowOpened, "api.windowOpened", "Zephyn 다운로드 추가 창을 열었습니다")                                                             \
  X(TaskAdded, "api.taskAdded", "Zephyn에 다운로드를 추가했습니다")                                                                       \
  X(TabClosesSoon, "api.tabClosesSoon", "잠시 후 이 탭이 자동으로 닫힙니다...")                                                           \
  X(FolderPrompt, "desktop.folderPrompt", "Zephyn — 다운로드 저장 폴더를 선택하세요")                                                     \
  /* Values inside other messages. */                                                                                                     \
  X(SizeUnknown, "value.sizeUnknown", "알 수 없음")                                                                                       \
  X(SourceBrowser, "value.sourceBrowser", "브라우저 자동 연동")                                                                           \
  X(SourceBookmarklet, "value.sourceBookmarklet", "북마클릿 연동")                                                                        \
  X(SourceProtocol, "value.sourceProtocol", "브라우저 프로토콜 연동")                                                                     \
  /* Named by the browser connector, which says where a hand-over came from. */                                                           \
  X(SourceLinkClick, "value.sourceLinkClick", "브라우저 링크 클릭")                                                                       \
  X(SourceDownloadLink, "value.sourceDownloadLink", "다운로드 링크 클릭")                                                                 \
  X(SourceContextMenu, "value.sourceContextMenu", "우클릭 컨텍스트 메뉴")                                                                 \
  X(SourcePageScan, "value.sourcePageScan", "페이지 링크 스캔")                                                                           \
  X(SourceMediaButton, "value.sourceMediaButton", "미디어 호버 버튼")                                                                     \
  X(SourcePopup, "value.sourcePopup", "확장프로그램 팝업")

// Numbered from 0 in list order, and messageEntry relies on that: LogQueued is 0, LogHandOver 1,
// LogResumeAsked 2, which is also each one's place in the table. Giving an enumerator its own
// value, or adding one outside the list, would make lookups read the wrong entry or run past the
// end. An entry put in the middle of the list shifts the number of every later one. Enum and table
// move together, but a number stored elsewhere would then mean another message, so the identifier
// is the thing to store.
enum class Msg {
// Keeps only the name of each entry and drops the identifier and the text, so editing a sentence
// leaves the enumerators alone. The table in messages.cpp hands the same list a macro that uses
// all three columns. A fourth column would have to be added to both macros, because a macro call
// with the wrong number of arguments does not compile.
#define ZEPHYN_MESSAGE_NAME(name, id, korean) name,
  // Passes the macro by name, and the preprocessor then calls it once for each X in the list. The
  // list is one logical line joined by backslashes: its remarks must be block comments, since a
  // line comment would swallow the entries after it, and a line that lacks its backslash ends the
  // list early. Texts split over several lines are adjacent literals, which the compiler joins
  // without adding a space, so a needed space has to stand inside the quotes.
  ZEPHYN_MESSAGES(ZEPHYN_MESSAGE_NAME)
#undef ZEPHYN_MESSAGE_NAME
};

// One row of the table. It is an aggregate without constructors, so rows are brace-built from the
// list's three columns in this member order; swapping the two views would still compile and put
// identifiers where sentences belong. In the table both views point at string literals, which live
// as long as the program, so a copied row, or a view taken from it, stays valid. A row built at
// run time from a temporary string would not have that guarantee.
struct MessageEntry {
  // Equal to the row's own position in the table: the row at index 1 holds LogHandOver. Lookups go
  // by position and do not read this field; it gives code that walks messageCatalogue() the way
  // back from a row to its enumerator.
  Msg msg;
  // The key by which the page finds its translation, so changing it cuts the sentence off from its
  // other languages, while renaming the enumerator touches only C++ code. It cannot be derived
  // from the enumerator's name: SingleStreamNote goes with "probe.singleStream" and Stalled with
  // "error.stalled". It must be unique in the list. The compiler rejects a repeated enumerator
  // name but accepts a repeated identifier, so check this by hand when adding an entry.
  std::string_view id;
  // The pattern before filling, braces included. N is the zero-based position in the argument
  // list, not the order of appearance, so slots may be moved or repeated in the sentence while
  // callers stay the same; renumbering them means changing the callers too. say accepts a single
  // digit and one of the letters d, s and m, so "{10:s}" or "{0:x}" would reach the user as
  // written. The letter does not alter the filling: a number given for an s slot is inserted in
  // the same way.
  std::string_view korean;
};
// In the order above.
std::span<const MessageEntry> messageCatalogue();
// Indexes the table directly instead of searching it, so the cost does not grow with the list:
// Msg::LogHandOver reads element 1, whose identifier is "log.handOver". The index is not checked,
// so `msg` must be a listed enumerator and not a number cast to Msg. The reference is to the
// constant table and may be kept.
const MessageEntry& messageEntry(Msg msg);

// One value for a slot: a text, or a whole number written in decimal.
class MessageArg {
 public:
  // Not explicit, like the other constructors, so that the values in the braces of a say call turn
  // into arguments by themselves, texts and numbers mixed. The characters are copied, so the
  // viewed text need not outlive this call, and the view needs no closing NUL.
  MessageArg(std::string_view text) : text_(text) {}
  // Needed beside the view constructor: an implicit conversion may take only one user-defined
  // step, and string to view to MessageArg would be two. It also lets the result of one say call
  // be a value of another: say(Msg::LogFailed, {say(Msg::ReplyCut, {5})}) gives "[오류] 조기 연결 종료 (남은
  // 바이트: 5)".
  MessageArg(const std::string& text) : text_(text) {}
  // Lets a literal stand in the braces; through the view or the string constructor it would need
  // two user-defined conversions. Copying stops at the first NUL. The pointer must not be null,
  // because building a std::string from a null pointer is undefined. A plain 0 does not land here:
  // the number template matches its type exactly and writes "0".
  MessageArg(const char* text) : text_(text) {}
  // Takes signed and unsigned integers of the standard widths without a cast, so
  // say(Msg::ReplyLonger, {120, 100}) fills its slots with "120" and "100". bool and char are shut
  // out because std::to_string would turn them into numbers, true into "1" and 'A' into its
  // character code; passing one is a compile error instead. Signed and unsigned char remain
  // allowed and come out as numbers. A floating-point value matches no constructor, so the caller
  // must format it first, which is why the GB amounts in the hardware messages are s slots.
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) MessageArg(T number)
      : text_(std::to_string(number)) {}
  // The reference is good as long as this argument lives. For values written in a say call that is
  // until the end of the whole calling expression, and say has copied the characters into its own
  // result by then, so the returned string refers to none of them.
  const std::string& text() const { return text_; }

 private:
  // An owned copy and not a view: the number constructor makes its digits in a temporary that ends
  // with the constructor, and a view of it would dangle. The content goes into the sentence
  // untouched and is not searched for slots, so a file name that contains "{0:s}" appears
  // literally instead of being filled.
  std::string text_;
};

// The Korean text of `msg` with its slots filled in order of their numbers.
std::string say(Msg msg, std::initializer_list<MessageArg> args = {});
// The fixed text of a message without slots.
std::string_view text(Msg msg);

}  // namespace zephyn
