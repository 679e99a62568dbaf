/*
 * Translates label captions and stored answer options for display. The Chinese option text is the
 * key: optionTitle returns it as it stands in Chinese and looks it up in one shared table
 * otherwise. Captions are chosen by enumerator instead, so they do not depend on that table.
 */
#include "DavivEruZiv/Copy/CopyLabels.h"

#include "DavivEruZiv/Copy/Copy.h"

namespace Copy::Labels {

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. Keys must equal the stored option texts character for character. They carry no
// field, so an option text shared by several fields has the same title in each.
const std::map<std::string, std::string, std::less<>>& english() {
    static const std::map<std::string, std::string, std::less<>> table{
        {"家庭", "Home"},
        {"宿舍", "Dormitory"},
        {"办公室", "Office"},
        {"学校/图书馆", "School or library"},
        {"其他安静室内", "Other quiet indoor space"},
        {"正常均匀", "Even light"},
        {"左侧光", "Light from the left"},
        {"右侧光", "Light from the right"},
        {"偏暗", "Dim"},
        {"轻微背光", "Slight backlight"},
        {"正常", "Normal"},
        {"偏亮", "Bright"},
        {"会波动", "Fluctuating"},
        {"近", "Close"},
        {"中", "Medium"},
        {"远", "Far"},
        {"高", "High"},
        {"低", "Low"},
        {"小", "Small"},
        {"左", "Left"},
        {"右", "Right"},
        {"坐直", "Sitting upright"},
        {"前倾", "Leaning forward"},
        {"后仰", "Leaning back"},
        {"左偏", "Tilted left"},
        {"右偏", "Tilted right"},
        {"左转", "Turned left"},
        {"右转", "Turned right"},
        {"轻微抬头", "Chin slightly up"},
        {"轻微低头", "Chin slightly down"},
        {"无矫正", "No correction"},
        {"日常框架眼镜", "Everyday glasses"},
        {"日常隐形眼镜", "Everyday contact lenses"},
        {"普通墙面/简洁背景", "Plain wall or simple background"},
        {"家庭常见背景", "Typical home background"},
        {"办公室常见背景", "Typical office background"},
        {"其他不干扰背景", "Other non-distracting background"},
        {"大", "Large"},
    };
    return table;
}

// In English "近" gives "Close", and a text that is not in the table comes back unchanged. An
// option added without a table entry is therefore shown in Chinese on the English interface.
std::string optionTitle(std::string_view value) {
    if (Copy::isChinese()) return std::string(value);
    const auto& table = english();
    // std::less<> lets find compare a string_view with the keys directly, without building a
    // std::string first.
    const auto entry = table.find(value);
    return entry == table.end() ? std::string(value) : entry->second;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a field is added.
std::string field(LabelField field) {
    switch (field) {
        case LabelField::environment: return Copy::pick("环境", "Environment");
        case LabelField::lighting: return Copy::pick("光照方向", "Lighting");
        case LabelField::exposure: return Copy::pick("预览曝光", "Preview exposure");
        case LabelField::distance: return Copy::pick("距离", "Distance");
        case LabelField::vertical: return Copy::pick("头像垂直位置", "Vertical position");
        case LabelField::horizontal: return Copy::pick("头像水平位置", "Horizontal position");
        case LabelField::pose: return Copy::pick("姿态", "Posture");
        case LabelField::glasses: return Copy::pick("眼镜状态", "Eyewear");
        case LabelField::background: return Copy::pick("背景", "Background");
        case LabelField::hingeAngle: return Copy::pick("开合角", "Hinge angle");
        case LabelField::note: return Copy::pick("备注", "Note");
    }
    // Reached only for a value with no case above; the raw value then serves as the caption.
    return rawValue(field);
}

}  // namespace Copy::Labels
