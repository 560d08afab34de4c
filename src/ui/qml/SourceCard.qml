import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// "공유 대상": the picker of what to share, with its refresh button, and why the last listing failed.
Card {
    id: card
    objectName: "sourceCard"
    title: dashboard.cardTitle("sourceCard")
    icon: dashboard.cardIcon("sourceCard")

    RowLayout {
        objectName: "sourceRow"
        width: parent.width
        enabled: sharing.picker.enabled
        ComboBox {
            id: picker
            objectName: "sourcePicker"
            Layout.fillWidth: true
            model: sharing.picker.labels
            currentIndex: sharing.picker.selected
            font.pixelSize: 13
            Accessible.name: sharing.texts.pickerTitle
            // Window titles are other programs' text: shown as plain text, never as markup.
            delegate: ItemDelegate {
                required property int index
                required property string modelData
                width: picker.width
                highlighted: picker.highlightedIndex === index
                contentItem: Label {
                    text: modelData
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.pixelSize: 13
                    color: dashboard.primary
                }
            }
            onActivated: (index) => {
                sharing.pick(index)
                // The pick shows once the coordinator has taken it.
                currentIndex = Qt.binding(() => sharing.picker.selected)
            }
        }
        SmallButton {
            objectName: "refreshSources"
            icon.source: dashboard.icon("arrow.clockwise")
            icon.width: 16; icon.height: 16
            display: AbstractButton.IconOnly
            Layout.preferredWidth: picker.height
            Layout.preferredHeight: picker.height
            Accessible.name: sharing.texts.refreshSources
            onClicked: sharing.refreshSources()
        }
    }
    Label {
        objectName: "sourceError"
        visible: text !== ""
        width: parent.width
        text: sharing.picker.error
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 15
        color: dashboard.secondary
    }
}
