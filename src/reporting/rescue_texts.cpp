// The start script and the instructions of the rescue folder.
#include <string>
#include <string_view>
#include <vector>

#include "domain/path_text.h"
#include "reporting/contact.h"
#include "reporting/rescue.h"
#include "reporting/support_bundle.h"

namespace vl::reporting {
namespace {

// Takes either kind of slash as a separator: "/media/stick/Vellarn-2" gives "Vellarn-2". A path
// without a last component falls back to the default name, so the command in the read-me is never
// left without a folder.
std::string folder_name_of(const std::string& folder) {
  const std::string_view name = last_path_component(folder, "/\\");
  return name.empty() ? std::string(kRescueFolderName) : std::string(name);
}

// Each line gets its break, the last one too, and an empty string becomes a blank line. The
// carriage return lets plain Windows editors show the lines apart, as the stick may well be read
// there before it is used. The start script must not go through here.
std::string crlf_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\r\n";
  return out;
}

}  // namespace

// The lines end in a bare line feed, since a shell would take a carriage return as part of the
// command and the system would look for an interpreter named with it. The program and loader names
// are spelled out in the text: a change of kRescueProgramName, or of the names under which
// find_runtime_libraries lists the files, has to be made here as well.
std::string rescue_script_text() {
  // The script finds its own folder from $0, so it works from any current folder; CDPATH is
  // emptied because cd could otherwise go elsewhere and print a path into the result. If no loader
  // was copied, the pattern stays as plain text, the -f test fails and the last line starts the
  // program with the system's loader. There the colon is added only when LD_LIBRARY_PATH already
  // has a value, as an empty entry would mean the current folder. "$@" in quotes keeps paths with
  // spaces whole, and exec hands the program's exit status to the caller.
  return "#!/bin/sh\n"
         "# Vellarn Tarnwick rescue helper - read-only recovery from a PC that will not start.\n"
         "# Run this from a terminal of a live Linux system started from a USB stick:\n"
         "#   sh Vellarn-Rescue.sh SOURCE DESTINATION\n"
         "here=$(CDPATH= cd -- \"$(dirname -- \"$0\")\" && pwd) || exit 1\n"
         "if [ ! -f \"$here/vellarn-cli\" ]; then\n"
         "  echo \"vellarn-cli was not found next to this file.\"\n"
         "  exit 1\n"
         "fi\n"
         "# The program runs with the loader and libraries copied beside it, so an older live\n"
         "# system runs it as well.\n"
         "for loader in \"$here\"/ld-linux*.so*; do\n"
         "  if [ -f \"$loader\" ]; then\n"
         "    exec \"$loader\" --library-path \"$here\" \"$here/vellarn-cli\" rescue \"$@\"\n"
         "  fi\n"
         "done\n"
         "LD_LIBRARY_PATH=\"$here${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}\" exec \"$here/vellarn-cli\" rescue \"$@\"\n";
}

std::string rescue_readme_en(const std::string& folder) {
  // The full path is quoted in the introduction, but the cd command uses only the last name, since
  // the stick is usually mounted elsewhere on the other machine. For "/media/stick/Vellarn-2" the
  // line reads "cd <the folder holding Vellarn-2>/Vellarn-2".
  const std::string name = folder_name_of(folder);
  // The script's name comes from its constant, while the option --allow-same-disk and the device
  // examples are plain text that has to follow the command-line program by hand. The Korean text
  // gives the same steps and notes, so a change to one belongs in both.
  return crlf_lines({
      "Vellarn Tarnwick rescue USB - get files off a PC that will not start",
      std::string(69, '='),
      "",
      "This folder (" + folder + ") holds the Vellarn Tarnwick command-line rescue helper. The source disk is only",
      "read; recovered files must be saved to a different drive (this USB stick or another external disk).",
      "",
      "You need",
      "- a live Linux USB stick (any current distribution that starts to a desktop or a terminal);",
      "- the USB stick that holds this Vellarn folder (it can be the live USB itself);",
      "- space for the recovered files.",
      "",
      "Steps",
      "1. Boot the broken PC from the live USB with the boot-menu key (F12, F11, F8, Esc ...) and start the",
      "   live system without installing it.",
      "2. Open a terminal.",
      "3. Find the stick, the broken disk and a drive for the files with one of these lines:",
      "     lsblk -o NAME,SIZE,FSTYPE,LABEL,MOUNTPOINTS",
      "     ls /media/* /run/media/*/*   (until you see the Vellarn folder)",
      "   Device names (/dev/sda2, /dev/nvme0n1p3 ...) differ from machine to machine.",
      "4. Switch to this folder and start the helper with the source and a folder for the files:",
      "     cd <the folder holding " + name + ">/" + name,
      "     sudo sh " + std::string(kRescueScriptName) + " /dev/sdX2 /media/OTHER-DRIVE/recovered",
      "   (sudo is needed to read a disk or a partition; a disk image file can be read without it.)",
      "5. The helper scans the source read-only and copies every file it finds into the folder.",
      "   An HTML and CSV report is written next to the recovered files.",
      "",
      "Important",
      "- Saving to the drive being recovered is never allowed; another drive of the same disk only when",
      "  --allow-same-disk is added after the folder.",
      "- For a clicking disk or many read errors, make a disk image first with the Vellarn Tarnwick app.",
      "- BitLocker-locked drives need the recovery key: unlock them first (dislocker or cryptsetup bitlk).",
      "- Alternatively, connect the disk to another PC and scan it with the Vellarn Tarnwick app.",
      "- Ctrl+C cancels only the running scan or save and never changes the source.",
      "- Recovery is never guaranteed; \"Verified\" means an independent checker accepted the file.",
      "- This folder is for Linux live systems: the Windows start file (Vellarn-Rescue.cmd) and the Windows",
      "  runtime libraries are not included.",
      "",
      "Contact: " + std::string(support_email()) + " - " + std::string(product_web_address()),
  });
}

std::string rescue_readme_ko(const std::string& folder) {
  const std::string name = folder_name_of(folder);
  // The three bytes are the UTF-8 byte order mark, by which Windows editors tell the Korean text
  // from one in an older code page. It is put before the joined lines because it counts only as
  // the very first bytes of a file. The fixed wording of the English text needs no mark, being
  // plain ASCII.
  return "\xEF\xBB\xBF" +
         crlf_lines({
             "Vellarn Tarnwick 구조 USB — 부팅되지 않는 PC 에서 파일 꺼내기",
             std::string(69, '='),
             "",
             "이 폴더(" + folder + ")에는 Vellarn Tarnwick 명령줄 구조 도우미가 들어 있습니다. 원본 디스크는",
             "읽기만 하며, 복구한 파일은 다른 드라이브(이 USB 또는 다른 외장 디스크)에 저장해야 합니다.",
             "",
             "준비물",
             "- 라이브 Linux USB(데스크톱이나 터미널로 시작되는 최신 배포판이면 됩니다)",
             "- 이 Vellarn 폴더가 들어 있는 USB(라이브 USB 자체여도 됩니다)",
             "- 복구한 파일을 저장할 공간",
             "",
             "사용 방법",
             "1. 부팅 메뉴 키(F12, F11, F8, Esc …)로 고장 난 PC 를 라이브 USB 로 부팅하고, 설치하지 말고 라이브 시스템을 시작합니다.",
             "2. 터미널을 엽니다.",
             "3. 다음 줄 가운데 하나로 USB, 고장 난 디스크, 파일을 저장할 드라이브를 찾습니다.",
             "     lsblk -o NAME,SIZE,FSTYPE,LABEL,MOUNTPOINTS",
             "     ls /media/* /run/media/*/*   (Vellarn 폴더가 보이는 곳을 찾기)",
             "   장치 이름(/dev/sda2, /dev/nvme0n1p3 …)은 PC 마다 다릅니다.",
             "4. 이 폴더로 이동해 원본과 저장할 폴더를 지정해 도우미를 시작합니다.",
             "     cd <" + name + " 가 있는 폴더>/" + name,
             "     sudo sh " + std::string(kRescueScriptName) + " /dev/sdX2 /media/OTHER-DRIVE/recovered",
             "   (디스크나 파티션을 읽으려면 sudo 가 필요하며, 디스크 이미지 파일은 없이도 읽을 수 있습니다.)",
             "5. 도우미가 원본을 읽기 전용으로 검사하고 찾은 파일을 모두 폴더에 복사합니다.",
             "   복구한 파일 옆에 HTML 및 CSV 보고서가 저장됩니다.",
             "",
             "중요",
             "- 복구 중인 드라이브에는 절대 저장할 수 없으며, 같은 디스크의 다른 드라이브는 폴더 뒤에",
             "  --allow-same-disk 를 붙였을 때만 허용됩니다.",
             "- 딸깍거리는 디스크나 읽기 오류가 많으면 먼저 Vellarn Tarnwick 앱으로 디스크 이미지를 만드세요.",
             "- BitLocker 로 잠긴 드라이브는 복구 키가 필요합니다. 먼저 잠금을 해제하세요(dislocker 또는 cryptsetup bitlk).",
             "- 또는 디스크를 다른 PC 에 연결해 Vellarn Tarnwick 앱으로 검사할 수 있습니다.",
             "- Ctrl+C 는 실행 중인 검사나 저장만 취소하며 원본은 절대 바꾸지 않습니다.",
             "- 복구는 보장되지 않으며, \"검증됨\"은 독립 검사기가 파일을 받아들였다는 뜻입니다.",
             "- 이 폴더는 Linux 라이브 시스템용입니다. Windows 시작 파일(Vellarn-Rescue.cmd)과 Windows",
             "  런타임 라이브러리는 들어 있지 않습니다.",
             "",
             "문의: " + std::string(support_email()) + " · " + std::string(product_web_address()),
         });
}

}  // namespace vl::reporting
