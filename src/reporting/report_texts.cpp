// The texts of the report page, one set per language, in their fixed positions.
#include <initializer_list>
#include <string>

#include "reporting/html.h"

namespace vl::reporting {
namespace {

// English
constexpr ReportTexts kEnglishReport = {{
    "Recovery report",
    "Source",
    "bytes",
    "Extraction and independent validation are reported separately. \"Recovered\" means all of the output decoded in an independent decoder without an error or warning and nothing in it was filled in, recomputed over damaged data or left out; otherwise it is \"Partially recovered\" and its validation names what was lost. It does not prove the content is the original. SSD TRIM, overwriting, encryption or physical damage can make data unrecoverable.",
    "Engines",
    "candidates",
    "read errors",
    "cancelled",
    "Engine failures (isolated)",
    "Results",
    "Name",
    "Original path",
    "Type",
    "Size",
    "Found by",
    "Confidence",
    "Outcome",
    "Validation",
    "SHA-256",
    "Recovered · independently verified",
    "Partially recovered",
    "Extracted · not verified",
    "Likely unrecoverable",
    "Failed",
    "Skipped",
    "High",
    "Medium",
    "Low",
    "Unknown",
    "Validated",
    "Partially valid",
    "Invalid",
    "Not checked",
    "Unknown"}};

// The order here is the contract for every evidence table: title, section heading, the labels for
// digest, hash_list_file and files_hashed of EvidenceHtmlExtras, then the instruction. The texts
// have no keys, so a swapped pair shows the wrong label without any error. One text too many does
// not compile, but one too few does, and leaves an empty text at the end. The same holds for the
// 34 texts of a ReportTexts table.
constexpr EvidenceTexts kEnglishEvidence = {{
    "Recovery report v2 (business evidence)",
    "Integrity",
    "Report digest (SHA-256)",
    "Hash list file",
    "Files hashed",
    "Verify: vellarn-cli verify-report <report> or, in this folder, sha256sum -c <hash list>. The digest detects changes; it is not an electronic signature."}};

// Korean
constexpr ReportTexts kKoreanReport = {{
    "복구 보고서",
    "원본",
    "바이트",
    "데이터 추출과 독립 검증은 따로 표시합니다. \"복구됨\"은 결과 파일 전체가 독립된 디코더에서 오류나 경고 없이 해독되었고, 채워 넣거나 손상된 데이터 위에서 다시 계산하거나 빠뜨린 부분이 없다는 뜻입니다. 그렇지 않으면 \"부분 복구\"로 표시하고 검증 항목에 잃은 부분을 적습니다. 원래 내용과 같다는 증명은 아닙니다. SSD TRIM, 덮어쓰기, 암호화, 물리 손상이 있으면 복구할 수 없을 수 있습니다.",
    "엔진",
    "후보",
    "읽기 오류",
    "취소됨",
    "엔진 오류(격리됨)",
    "결과",
    "이름",
    "원래 경로",
    "형식",
    "크기",
    "찾은 엔진",
    "신뢰도",
    "결과",
    "검증",
    "SHA-256",
    "복구됨 · 독립 검증 통과",
    "부분 복구",
    "추출 완료 · 검증 미수행",
    "복구 불가 가능성 높음",
    "실패",
    "건너뜀",
    "높음",
    "보통",
    "낮음",
    "알 수 없음",
    "검증 통과",
    "일부 유효",
    "검증 실패",
    "미검사",
    "판정 불가"}};

// The two commands in the last text must stay exactly as in English, since the reader types them;
// only the placeholders in angle brackets are translated. Those brackets are raw characters, so
// the text is not ready-made markup and needs escaping before it goes into a page.
constexpr EvidenceTexts kKoreanEvidence = {{
    "복구 보고서 v2(업무 증빙)",
    "무결성",
    "보고서 다이제스트(SHA-256)",
    "해시 목록 파일",
    "해시를 계산한 파일",
    "검증: vellarn-cli verify-report <보고서> 또는 이 폴더에서 sha256sum -c <해시 목록>. 다이제스트는 변경 확인용이며 전자 서명이 아닙니다."}};

// Japanese
constexpr ReportTexts kJapaneseReport = {{
    "復元レポート",
    "復元元",
    "バイト",
    "データの抽出と独立した検証は別々に表示します。「復元済み」は出力ファイル全体が独立したデコーダーでエラーや警告なしに復号でき、補ったもの、損傷したデータの上で計算し直したもの、欠けたものが何もないことを意味します。そうでない場合は「一部復元」となり、検証欄に失われた部分を示します。元の内容と同じであることの証明ではありません。SSD の TRIM、上書き、暗号化、物理的な損傷があると復元できない場合があります。",
    "エンジン",
    "件の候補",
    "件の読み取りエラー",
    "キャンセル",
    "エンジンエラー（分離済み）",
    "結果",
    "名前",
    "元のパス",
    "形式",
    "サイズ",
    "検出エンジン",
    "信頼度",
    "結果",
    "検証",
    "SHA-256",
    "復元済み・独立検証に合格",
    "一部復元",
    "抽出済み・未検証",
    "復元できない可能性が高い",
    "失敗",
    "スキップ",
    "高",
    "中",
    "低",
    "不明",
    "検証合格",
    "一部有効",
    "検証不合格",
    "未検査",
    "判定不能"}};

// The words for "in this folder" must survive in each translation: sha256sum -c looks up relative
// names in the list from the current folder, so the command run elsewhere would not find such
// files.
constexpr EvidenceTexts kJapaneseEvidence = {{
    "復元レポート v2（業務用の証跡）",
    "完全性",
    "レポートのダイジェスト（SHA-256）",
    "ハッシュ一覧ファイル",
    "ハッシュを計算したファイル",
    "検証: vellarn-cli verify-report <レポート>、またはこのフォルダーで sha256sum -c <ハッシュ一覧>。ダイジェストは改変の確認用で、電子署名ではありません。"}};

// Chinese, simplified script
constexpr ReportTexts kChineseSimplifiedReport = {{
    "恢复报告",
    "来源",
    "字节",
    "数据提取与独立验证分开显示。“已恢复”表示输出文件的全部内容都能被独立的解码器无错误、无警告地解码，并且其中没有填补、在损坏数据上重新计算或遗漏的部分；否则显示为“部分恢复”，并在验证中列出丢失的内容。这并不证明内容与原始文件相同。SSD TRIM、覆盖写入、加密或物理损坏都可能导致数据无法恢复。",
    "引擎",
    "个候选",
    "个读取错误",
    "已取消",
    "引擎错误（已隔离）",
    "结果",
    "名称",
    "原始路径",
    "类型",
    "大小",
    "发现引擎",
    "可信度",
    "结果",
    "验证",
    "SHA-256",
    "已恢复 · 通过独立验证",
    "部分恢复",
    "已提取 · 未验证",
    "很可能无法恢复",
    "失败",
    "已跳过",
    "高",
    "中",
    "低",
    "未知",
    "验证通过",
    "部分有效",
    "验证失败",
    "未检查",
    "无法判定"}};

// Two words are kept apart here: 摘要 is the digest of the report, 哈希 the hashes of the listed
// files. The last sentence speaks of the former, so it must use the same word as the label in the
// third place. This table also serves a plain "zh" with no script or region.
constexpr EvidenceTexts kChineseSimplifiedEvidence = {{
    "恢复报告 v2（业务证明）",
    "完整性",
    "报告摘要（SHA-256）",
    "哈希清单文件",
    "已计算哈希的文件",
    "验证：vellarn-cli verify-report <报告>，或在此文件夹运行 sha256sum -c <哈希清单>。摘要仅用于检查是否被修改，并非电子签名。"}};

// Chinese, traditional script
constexpr ReportTexts kChineseTraditionalReport = {{
    "復原報告",
    "來源",
    "位元組",
    "資料擷取與獨立驗證分開顯示。「已復原」表示輸出檔案的全部內容都能被獨立的解碼器無錯誤、無警告地解碼，且其中沒有填補、在損壞資料上重新計算或遺漏的部分；否則顯示為「部分復原」，並在驗證中列出遺失的內容。這並不證明內容與原始檔案相同。SSD TRIM、覆寫、加密或實體損壞都可能使資料無法復原。",
    "引擎",
    "個候選",
    "個讀取錯誤",
    "已取消",
    "引擎錯誤（已隔離）",
    "結果",
    "名稱",
    "原始路徑",
    "類型",
    "大小",
    "發現引擎",
    "可信度",
    "結果",
    "驗證",
    "SHA-256",
    "已復原 · 通過獨立驗證",
    "部分復原",
    "已擷取 · 未驗證",
    "很可能無法復原",
    "失敗",
    "已略過",
    "高",
    "中",
    "低",
    "未知",
    "驗證通過",
    "部分有效",
    "驗證失敗",
    "未檢查",
    "無法判定"}};

// This is not a character-by-character conversion of the simplified table. It has its own terms,
// such as 雜湊 for 哈希, 檔案 for 文件 and 簽章 for 签名, so a change in one table has to be worded anew in
// the other.
constexpr EvidenceTexts kChineseTraditionalEvidence = {{
    "復原報告 v2（業務證明）",
    "完整性",
    "報告摘要（SHA-256）",
    "雜湊清單檔案",
    "已計算雜湊的檔案",
    "驗證：vellarn-cli verify-report <報告>，或在此資料夾執行 sha256sum -c <雜湊清單>。摘要僅用於檢查是否被修改，並非電子簽章。"}};

// Spanish
constexpr ReportTexts kSpanishReport = {{
    "Informe de recuperación",
    "Origen",
    "bytes",
    "La extracción y la validación independiente se muestran por separado. «Recuperado» significa que todo el archivo resultante se decodificó en un decodificador independiente sin errores ni avisos y que nada en él se rellenó, se recalculó sobre datos dañados ni se omitió; si no, es «Recuperado parcialmente» y su validación indica lo que se perdió. No prueba que el contenido sea el original. El TRIM de SSD, la sobrescritura, el cifrado o los daños físicos pueden impedir la recuperación.",
    "Motores",
    "candidatos",
    "errores de lectura",
    "cancelado",
    "Fallos de motor (aislados)",
    "Resultados",
    "Nombre",
    "Ruta original",
    "Tipo",
    "Tamaño",
    "Encontrado por",
    "Confianza",
    "Resultado",
    "Validación",
    "SHA-256",
    "Recuperado · verificado de forma independiente",
    "Recuperado parcialmente",
    "Extraído · sin verificar",
    "Probablemente irrecuperable",
    "Error",
    "Omitido",
    "Alta",
    "Media",
    "Baja",
    "Desconocida",
    "Válido",
    "Parcialmente válido",
    "No válido",
    "Sin comprobar",
    "Desconocido"}};

// "Resumen" can also mean a summary, so the "(SHA-256)" in the label is what tells the reader that
// a digest is meant. Keep it when the label is reworded.
constexpr EvidenceTexts kSpanishEvidence = {{
    "Informe de recuperación v2 (evidencia profesional)",
    "Integridad",
    "Resumen del informe (SHA-256)",
    "Archivo de lista de hashes",
    "Archivos con hash calculado",
    "Verificar: vellarn-cli verify-report <informe> o, en esta carpeta, sha256sum -c <lista de hashes>. El resumen sirve para detectar cambios; no es una firma electrónica."}};

// French
constexpr ReportTexts kFrenchReport = {{
    "Rapport de récupération",
    "Source",
    "octets",
    "L’extraction et la validation indépendante sont présentées séparément. « Récupéré » signifie que tout le fichier produit a été décodé par un décodeur indépendant sans erreur ni avertissement et que rien n’y a été complété, recalculé sur des données endommagées ou omis ; sinon il est « Partiellement récupéré » et sa validation indique ce qui a été perdu. Cela ne prouve pas que le contenu soit l’original. Le TRIM des SSD, l’écrasement, le chiffrement ou des dommages physiques peuvent rendre la récupération impossible.",
    "Moteurs",
    "candidats",
    "erreurs de lecture",
    "annulé",
    "Échecs de moteur (isolés)",
    "Résultats",
    "Nom",
    "Chemin d’origine",
    "Type",
    "Taille",
    "Trouvé par",
    "Confiance",
    "Résultat",
    "Validation",
    "SHA-256",
    "Récupéré · vérifié de façon indépendante",
    "Partiellement récupéré",
    "Extrait · non vérifié",
    "Probablement irrécupérable",
    "Échec",
    "Ignoré",
    "Élevée",
    "Moyenne",
    "Faible",
    "Inconnue",
    "Valide",
    "Partiellement valide",
    "Non valide",
    "Non vérifié",
    "Indéterminé"}};

// "Empreinte" serves for both the report's digest and the hashes in the list, so the added words
// "du rapport" and "liste d’" carry the difference. Apostrophes are the typographic ’, and a space
// stands before the colon and the semicolon, as French sets them.
constexpr EvidenceTexts kFrenchEvidence = {{
    "Rapport de récupération v2 (preuve professionnelle)",
    "Intégrité",
    "Empreinte du rapport (SHA-256)",
    "Fichier de liste d’empreintes",
    "Fichiers hachés",
    "Vérifier : vellarn-cli verify-report <rapport> ou, dans ce dossier, sha256sum -c <liste d’empreintes>. L’empreinte permet de détecter une modification ; ce n’est pas une signature électronique."}};

// German
constexpr ReportTexts kGermanReport = {{
    "Wiederherstellungsbericht",
    "Quelle",
    "Bytes",
    "Extraktion und unabhängige Prüfung werden getrennt ausgewiesen. „Wiederhergestellt“ bedeutet, dass die ganze Ausgabedatei in einem unabhängigen Decoder ohne Fehler oder Warnung dekodiert wurde und nichts darin aufgefüllt, über beschädigten Daten neu berechnet oder weggelassen wurde; sonst gilt sie als „Teilweise wiederhergestellt“, und ihre Prüfung nennt, was verloren ist. Das beweist nicht, dass der Inhalt der ursprüngliche ist. SSD-TRIM, Überschreiben, Verschlüsselung oder physische Schäden können eine Wiederherstellung unmöglich machen.",
    "Engines",
    "Kandidaten",
    "Lesefehler",
    "abgebrochen",
    "Engine-Fehler (isoliert)",
    "Ergebnisse",
    "Name",
    "Ursprünglicher Pfad",
    "Typ",
    "Größe",
    "Gefunden von",
    "Vertrauen",
    "Ergebnis",
    "Prüfung",
    "SHA-256",
    "Wiederhergestellt · unabhängig geprüft",
    "Teilweise wiederhergestellt",
    "Extrahiert · nicht geprüft",
    "Vermutlich nicht wiederherstellbar",
    "Fehlgeschlagen",
    "Übersprungen",
    "Hoch",
    "Mittel",
    "Niedrig",
    "Unbekannt",
    "Gültig",
    "Teilweise gültig",
    "Ungültig",
    "Nicht geprüft",
    "Unbestimmt"}};

// "Prüfsumme" names the report's digest, while "Hash" is kept for the list and its files. The
// closing sentence limits the promise: the digest shows changes and is no electronic signature.
// Each language states that limit, and a new translation has to state it too.
constexpr EvidenceTexts kGermanEvidence = {{
    "Wiederherstellungsbericht v2 (geschäftlicher Nachweis)",
    "Integrität",
    "Berichts-Prüfsumme (SHA-256)",
    "Hash-Listendatei",
    "Gehashte Dateien",
    "Prüfen: vellarn-cli verify-report <Bericht> oder in diesem Ordner sha256sum -c <Hash-Liste>. Die Prüfsumme zeigt Änderungen an; sie ist keine elektronische Signatur."}};

// Portuguese
constexpr ReportTexts kPortugueseReport = {{
    "Relatório de recuperação",
    "Origem",
    "bytes",
    "A extração e a validação independente são mostradas separadamente. \"Recuperado\" significa que todo o arquivo gerado foi decodificado por um decodificador independente sem erros nem avisos e que nada nele foi preenchido, recalculado sobre dados danificados ou omitido; caso contrário, ele é \"Parcialmente recuperado\" e sua validação indica o que se perdeu. Isso não prova que o conteúdo seja o original. TRIM de SSD, sobrescrita, criptografia ou danos físicos podem impedir a recuperação.",
    "Mecanismos",
    "candidatos",
    "erros de leitura",
    "cancelado",
    "Falhas de mecanismo (isoladas)",
    "Resultados",
    "Nome",
    "Caminho original",
    "Tipo",
    "Tamanho",
    "Encontrado por",
    "Confiança",
    "Resultado",
    "Validação",
    "SHA-256",
    "Recuperado · verificado de forma independente",
    "Parcialmente recuperado",
    "Extraído · não verificado",
    "Provavelmente irrecuperável",
    "Falhou",
    "Ignorado",
    "Alta",
    "Média",
    "Baixa",
    "Desconhecida",
    "Válido",
    "Parcialmente válido",
    "Inválido",
    "Não verificado",
    "Indeterminado"}};

// The wording is Brazilian, as "arquivo" and "eletrônica" show. There is one Portuguese table, so
// readers with a pt-PT tag get it as well. As in Spanish, the word for digest also means a
// summary, and "(SHA-256)" makes it clear.
constexpr EvidenceTexts kPortugueseEvidence = {{
    "Relatório de recuperação v2 (comprovação profissional)",
    "Integridade",
    "Resumo do relatório (SHA-256)",
    "Arquivo de lista de hashes",
    "Arquivos com hash calculado",
    "Verificar: vellarn-cli verify-report <relatório> ou, nesta pasta, sha256sum -c <lista de hashes>. O resumo serve para detectar alterações; não é uma assinatura eletrônica."}};

// Russian
constexpr ReportTexts kRussianReport = {{
    "Отчёт о восстановлении",
    "Источник",
    "байт",
    "Извлечение данных и независимая проверка показаны отдельно. «Восстановлено» означает, что весь файл декодирован независимым декодером без ошибок и предупреждений и в нём ничего не дополнено, не пересчитано по повреждённым данным и не пропущено; иначе он «Восстановлено частично», а в проверке указано, что потеряно. Это не доказывает, что содержимое совпадает с исходным. TRIM на SSD, перезапись, шифрование или физические повреждения могут сделать восстановление невозможным.",
    "Движки",
    "кандидатов",
    "ошибок чтения",
    "отменено",
    "Сбои движков (изолированы)",
    "Результаты",
    "Имя",
    "Исходный путь",
    "Тип",
    "Размер",
    "Найдено движком",
    "Достоверность",
    "Результат",
    "Проверка",
    "SHA-256",
    "Восстановлено · независимо проверено",
    "Восстановлено частично",
    "Извлечено · не проверено",
    "Вероятно, не восстанавливается",
    "Ошибка",
    "Пропущено",
    "Высокая",
    "Средняя",
    "Низкая",
    "Неизвестно",
    "Проверено",
    "Частично корректно",
    "Некорректно",
    "Не проверялось",
    "Не определено"}};

// The fifth text is in the genitive plural, "of files with a computed hash", because it labels a
// count. In this form it reads correctly beside any number, so no plural rules are needed for 1, 2
// or 5.
constexpr EvidenceTexts kRussianEvidence = {{
    "Отчёт о восстановлении v2 (для бизнеса)",
    "Целостность",
    "Дайджест отчёта (SHA-256)",
    "Файл списка хешей",
    "Файлов с вычисленным хешем",
    "Проверка: vellarn-cli verify-report <отчёт> или в этой папке sha256sum -c <список хешей>. Дайджест помогает обнаружить изменения; это не электронная подпись."}};

// Vietnamese
constexpr ReportTexts kVietnameseReport = {{
    "Báo cáo khôi phục",
    "Nguồn",
    "byte",
    "Việc trích xuất dữ liệu và kiểm tra độc lập được hiển thị riêng. \"Đã khôi phục\" nghĩa là toàn bộ tệp kết quả đã được một bộ giải mã độc lập giải mã mà không có lỗi hay cảnh báo, và không có phần nào được điền thêm, tính lại trên dữ liệu hỏng hoặc bị bỏ sót; nếu không, tệp được ghi là \"Khôi phục một phần\" và phần kiểm tra nêu những gì đã mất. Điều đó không chứng minh nội dung là bản gốc. TRIM trên SSD, ghi đè, mã hóa hoặc hư hỏng vật lý có thể khiến dữ liệu không thể khôi phục.",
    "Công cụ",
    "ứng viên",
    "lỗi đọc",
    "đã hủy",
    "Lỗi công cụ (đã cô lập)",
    "Kết quả",
    "Tên",
    "Đường dẫn gốc",
    "Loại",
    "Kích thước",
    "Tìm thấy bởi",
    "Độ tin cậy",
    "Kết quả",
    "Kiểm tra",
    "SHA-256",
    "Đã khôi phục · kiểm tra độc lập đạt",
    "Khôi phục một phần",
    "Đã trích xuất · chưa kiểm tra",
    "Nhiều khả năng không khôi phục được",
    "Thất bại",
    "Đã bỏ qua",
    "Cao",
    "Trung bình",
    "Thấp",
    "Không rõ",
    "Hợp lệ",
    "Hợp lệ một phần",
    "Không hợp lệ",
    "Chưa kiểm tra",
    "Không xác định"}};

// "Mã băm" is the word for digest and for hash alike; "báo cáo" and "danh sách" tell the two apart
// in the labels. The fifth text begins with "Số", number, and so says outright that a count
// follows.
constexpr EvidenceTexts kVietnameseEvidence = {{
    "Báo cáo khôi phục v2 (chứng từ doanh nghiệp)",
    "Tính toàn vẹn",
    "Mã băm báo cáo (SHA-256)",
    "Tệp danh sách mã băm",
    "Số tệp đã tính mã băm",
    "Kiểm tra: vellarn-cli verify-report <báo cáo> hoặc trong thư mục này chạy sha256sum -c <danh sách mã băm>. Mã băm chỉ để phát hiện thay đổi, không phải chữ ký điện tử."}};

// Indonesian
constexpr ReportTexts kIndonesianReport = {{
    "Laporan pemulihan",
    "Sumber",
    "byte",
    "Ekstraksi data dan verifikasi independen ditampilkan terpisah. \"Dipulihkan\" berarti seluruh file hasil berhasil didekode oleh dekoder independen tanpa galat atau peringatan, dan tidak ada bagian yang diisi, dihitung ulang di atas data rusak, atau dihilangkan; jika tidak, file itu \"Dipulihkan sebagian\" dan verifikasinya menyebutkan apa yang hilang. Ini tidak membuktikan bahwa isinya adalah yang asli. TRIM pada SSD, penimpaan, enkripsi, atau kerusakan fisik dapat membuat data tidak bisa dipulihkan.",
    "Mesin",
    "kandidat",
    "kesalahan baca",
    "dibatalkan",
    "Kegagalan mesin (diisolasi)",
    "Hasil",
    "Nama",
    "Jalur asli",
    "Jenis",
    "Ukuran",
    "Ditemukan oleh",
    "Keyakinan",
    "Hasil",
    "Verifikasi",
    "SHA-256",
    "Dipulihkan · lolos verifikasi independen",
    "Dipulihkan sebagian",
    "Diekstrak · belum diverifikasi",
    "Kemungkinan besar tidak bisa dipulihkan",
    "Gagal",
    "Dilewati",
    "Tinggi",
    "Sedang",
    "Rendah",
    "Tidak diketahui",
    "Valid",
    "Valid sebagian",
    "Tidak valid",
    "Belum diperiksa",
    "Tidak dapat ditentukan"}};

// Files are called "berkas" here but "file" in the Indonesian report table, so a search for one
// word does not find all the texts that speak of files. The "v2" in the title stands in the
// evidence table of each language and has to be changed in all of them together.
constexpr EvidenceTexts kIndonesianEvidence = {{
    "Laporan pemulihan v2 (bukti bisnis)",
    "Integritas",
    "Digest laporan (SHA-256)",
    "Berkas daftar hash",
    "Berkas yang di-hash",
    "Verifikasi: vellarn-cli verify-report <laporan> atau di folder ini sha256sum -c <daftar hash>. Digest hanya untuk mendeteksi perubahan, bukan tanda tangan elektronik."}};

// Gives both lookups one spelling to compare with: "pt_BR" becomes "pt-br" and "zh-Hant" becomes
// "zh-hant". Nothing is removed or trimmed, so the length stays the same, and an empty tag stays
// empty.
std::string normalized_tag(std::string_view tag) {
  std::string out(tag);
  for (char& ch : out) {
    if (ch == '_') ch = '-';
    else if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// Compares whole strings, not prefixes: "ko" does not match "ko-kr". This is why each regional
// form has to be listed by the caller, in lower case and with hyphens, as normalized_tag leaves
// it.
bool one_of(std::string_view tag, std::initializer_list<std::string_view> tags) {
  for (std::string_view t : tags) {
    if (tag == t) return true;
  }
  return false;
}

}  // namespace

// Finds the table by exact match, so a regional tag that is not listed, such as "de-LI", gets
// English. The returned reference points to a constant with static lifetime and stays valid for
// the whole run. A new language needs its tag here and its primary subtag in
// evidence_texts_for_language, or one of the two sets of texts stays English.
const ReportTexts& report_texts_for_language(std::string_view tag) {
  const std::string t = normalized_tag(tag);
  if (one_of(t, {"ko", "ko-kr"})) return kKoreanReport;
  if (one_of(t, {"ja", "ja-jp"})) return kJapaneseReport;
  // A plain "zh" is taken as simplified. The tags of this list and the next do not overlap, so the
  // order of the two tests has no effect.
  if (one_of(t, {"zh", "zh-cn", "zh-sg", "zh-hans"})) return kChineseSimplifiedReport;
  if (one_of(t, {"zh-tw", "zh-hk", "zh-mo", "zh-hant"})) return kChineseTraditionalReport;
  if (one_of(t, {"es", "es-es", "es-mx", "es-419"})) return kSpanishReport;
  if (one_of(t, {"fr", "fr-fr", "fr-ca"})) return kFrenchReport;
  if (one_of(t, {"de", "de-de", "de-at", "de-ch"})) return kGermanReport;
  if (one_of(t, {"pt", "pt-br", "pt-pt"})) return kPortugueseReport;
  if (one_of(t, {"ru", "ru-ru"})) return kRussianReport;
  if (one_of(t, {"vi", "vi-vn"})) return kVietnameseReport;
  // "in" is the former language code for Indonesian, which some older systems still report.
  if (one_of(t, {"id", "in", "id-id"})) return kIndonesianReport;
  // English has no test of its own: "en", an empty tag and an unlisted one all end here.
  return kEnglishReport;
}

// Looks only at the part before the first hyphen, except for Chinese, where the rest of the tag
// chooses the script. "fr_BE" becomes "fr-be", its primary part is "fr", and the French texts are
// returned.
const EvidenceTexts& evidence_texts_for_language(std::string_view tag) {
  const std::string t = normalized_tag(tag);
  // Without a hyphen find returns npos, and substr then takes the whole tag, so "ko" stays "ko".
  const std::string primary = t.substr(0, t.find('-'));
  // The codes compared below all have two letters, so this is only an early way out for an empty
  // tag or a longer code such as "fil". A language with a three-letter code would need this test
  // changed first.
  if (primary.size() != 2) return kEnglishEvidence;
  if (primary == "ko") return kKoreanEvidence;
  if (primary == "ja") return kJapaneseEvidence;
  if (primary == "es") return kSpanishEvidence;
  if (primary == "fr") return kFrenchEvidence;
  if (primary == "de") return kGermanEvidence;
  if (primary == "pt") return kPortugueseEvidence;
  if (primary == "ru") return kRussianEvidence;
  if (primary == "vi") return kVietnameseEvidence;
  if (primary == "id" || primary == "in") return kIndonesianEvidence;
  if (primary == "zh") {
    // The script or region may stand at different places in the tag, so each mark is searched for
    // in all of it: "zh-tw" matches by region, "zh-hant-hk" already by script. The marks lead to
    // the same table, so their order does not matter.
    for (std::string_view mark : {"tw", "hant", "hk", "mo"}) {
      if (t.find(mark) != std::string::npos) return kChineseTraditionalEvidence;
    }
    // Reached by "zh", "zh-cn" and "zh-hans-cn", which contain none of the marks.
    return kChineseSimplifiedEvidence;
  }
  // Two-letter codes without a table, and "en" itself, end here.
  return kEnglishEvidence;
}

}  // namespace vl::reporting
