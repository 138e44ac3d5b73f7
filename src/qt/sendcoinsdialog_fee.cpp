// The send page's fee section: recommended or custom fee rate, the
// confirmation target, replace-by-fee, and their settings.
#include <qt/sendcoinsdialog.h>

#include <chainparams.h>
#include <common/messages.h>
#include <policy/feerate.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/quendalamountfield.h>
#include <qt/quendalunits.h>
#include <qt/sendcoinsdialog_form.h>
#include <qt/walletmodel.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>

#include <algorithm>

// Missing keys are seeded first, then the widgets are set, then m_fee_loaded keeps what was read
// so that writeFeeSettings can tell later edits apart. bindFeeSection and restoreConfirmTarget
// overwrite the fee and target in that copy.
void SendCoinsDialog::readFeeSettings()
{
    QSettings settings;
    if (!settings.contains("fFeeSectionMinimized")) settings.setValue("fFeeSectionMinimized", true);
    // Versions that had no radio choice chose "custom" by storing a fee.
    if (!settings.contains("nFeeRadio") && settings.contains("nTransactionFee") &&
        settings.value("nTransactionFee").toLongLong() > 0) {
        // Has to run before the default below, which would otherwise record 0 and hide the old
        // choice. Without nFeeRadio, a stored fee of 5000 selects custom, while a stored 0 falls
        // through to recommended.
        settings.setValue("nFeeRadio", 1);
    }
    if (!settings.contains("nFeeRadio")) settings.setValue("nFeeRadio", 0);
    if (!settings.contains("nSmartFeeSliderPosition")) settings.setValue("nSmartFeeSliderPosition", 0);

    // button() below finds nothing until these ids are set. They are also the numbers kept in
    // nFeeRadio.
    form->groupFee->setId(form->radioSmartFee, 0);
    form->groupFee->setId(form->radioCustomFee, 1);
    // An unknown id would make button() return null, so 7 is clamped to 1 and selects custom.
    // m_fee_loaded keeps the raw 7, so writeFeeSettings sees a change and stores 1.
    form->groupFee->button(std::clamp(settings.value("nFeeRadio").toInt(), 0, 1))->setChecked(true);
    form->customFee->setEmptyAllowed(false);
    form->customFee->setAmountValue(settings.value("nTransactionFee").toLongLong());
    setFeeSectionMinimized(settings.value("fFeeSectionMinimized").toBool());
    m_fee_loaded = {settings.value("fFeeSectionMinimized").toBool(), settings.value("nFeeRadio").toInt(),
                    settings.value("nConfTarget").toInt(), settings.value("nTransactionFee").toLongLong()};
}

// Needs model to be set, as the lowest custom fee comes from its wallet. The selector is filled
// before its signals are connected, because adding the first item changes the current index and
// would already run the slots.
void SendCoinsDialog::bindFeeSection()
{
    const int64_t spacing{CurrentChainParams().GetConsensus().nPowTargetSpacing};
    for (const int target : ConfirmationTargets) {
        // Blocks times seconds per block: target 6 at a spacing of 600 passes 3600 seconds.
        form->confTargetSelector->addItem(
            tr("%1 (%2 blocks)").arg(GUIUtil::FormatRoughDuration(target * spacing)).arg(target));
    }
    // Slots run in the order they were connected, so updateSmartFeeLabel has put the new target
    // into coinControl before coinControlUpdateLabels runs.
    connect(form->confTargetSelector, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &SendCoinsDialog::updateSmartFeeLabel);
    connect(form->confTargetSelector, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &SendCoinsDialog::coinControlUpdateLabels);
    // idClicked reports clicks, not setChecked(), so the choice restored by readFeeSettings needs
    // the direct updateFeeSectionControls call further down.
    connect(form->groupFee, &QButtonGroup::idClicked, this, &SendCoinsDialog::updateFeeSectionControls);
    connect(form->groupFee, &QButtonGroup::idClicked, this, &SendCoinsDialog::coinControlUpdateLabels);
    connect(form->customFee, &QuendalAmountField::valueChanged, this, &SendCoinsDialog::coinControlUpdateLabels);
    connect(form->optInRBF, &QCheckBox::stateChanged, this, &SendCoinsDialog::updateSmartFeeLabel);
    connect(form->optInRBF, &QCheckBox::stateChanged, this, &SendCoinsDialog::coinControlUpdateLabels);

    // Asking for 1000 virtual bytes makes this amount a rate per kvB, the same measure the custom
    // field holds.
    const CAmount required{model->walletInterface().getRequiredFeeFor(1000)};
    form->customFee->setLowestAmount(required);
    if (form->customFee->amountValue() < required) form->customFee->setAmountValue(required);
    // What the page shows is what it loaded: only a fee the user changes here
    // may replace the one another wallet's page stored meanwhile.
    m_fee_loaded.fee = form->customFee->amountValue();
    form->customFee->setStepSize(required);
    updateFeeSectionControls();
    updateSmartFeeLabel();
    // setupFee creates the box unticked, so this is a state change: it runs the slots connected
    // above, and applyFeeChoice then records the transaction as replaceable.
    form->optInRBF->setCheckState(Qt::Checked);
}

void SendCoinsDialog::restoreConfirmTarget()
{
    QSettings settings;
    // An older slider counted 24 down to 0 for targets 1 to 25.
    if (const int position{settings.value("nSmartFeeSliderPosition").toInt()}; position != 0) {
        // Position 24 becomes target 1 and position 10 becomes 15. Removing the old key keeps a
        // later start from converting again over a newer nConfTarget; readFeeSettings then seeds
        // it with 0, which converts nothing.
        settings.setValue("nConfTarget", 25 - position);
        settings.remove("nSmartFeeSliderPosition");
    }
    const int stored{settings.value("nConfTarget").toInt()};
    // A missing nConfTarget reads as 0, which stands for "use the wallet's own target".
    const int target{stored == 0 ? static_cast<int>(model->walletInterface().getTargetBlocks()) : stored};
    form->confTargetSelector->setCurrentIndex(IndexForTarget(target));
    // Without a stored target the page loaded the one it shows.
    m_fee_loaded.target = stored == 0 ? TargetForIndex(form->confTargetSelector->currentIndex()) : stored;
}

// Pages share these settings, so a value this page did not change is left alone. If it loaded
// target 6 and another page has since stored 12, this page still shows 6, finds no difference and
// the 12 stays.
void SendCoinsDialog::writeFeeSettings()
{
    QSettings settings;
    const auto store = [&settings](const char* key, const QVariant& value, bool changed) {
        if (changed || !settings.contains(key)) settings.setValue(key, value);
    };
    const int radio{form->groupFee->checkedId()};
    const int target{TargetForIndex(form->confTargetSelector->currentIndex())};
    const CAmount fee{form->customFee->amountValue()};
    store("fFeeSectionMinimized", feeSectionMinimized, feeSectionMinimized != m_fee_loaded.minimized);
    store("nFeeRadio", radio, radio != m_fee_loaded.radio);
    store("nConfTarget", target, target != m_fee_loaded.target);
    // The explicit type selects QVariant's long long constructor, matching the toLongLong() in
    // readFeeSettings.
    store("nTransactionFee", qint64{fee}, fee != m_fee_loaded.fee);
}

void SendCoinsDialog::setFeeSectionMinimized(bool collapsed)
{
    form->labelFeeMinimized->setVisible(collapsed);
    form->buttonChooseFee->setVisible(collapsed);
    form->buttonMinimizeFee->setVisible(!collapsed);
    form->frameFeeSelection->setVisible(!collapsed);
    form->horizontalLayoutSmartFee->setContentsMargins(0, collapsed ? 0 : 6, 0, 0);
    // Kept as a member because writeFeeSettings stores it.
    feeSectionMinimized = collapsed;
}

void SendCoinsDialog::on_buttonChooseFee_clicked() { setFeeSectionMinimized(false); }

void SendCoinsDialog::on_buttonMinimizeFee_clicked()
{
    // Edits to the custom fee do not refresh the collapsed label by themselves, so it is brought
    // up to date just before it becomes visible.
    refreshMinimizedFeeLabel();
    setFeeSectionMinimized(true);
}

// For the recommended fee this copies the text of labelSmartFee, so that label must be updated
// first.
void SendCoinsDialog::refreshMinimizedFeeLabel()
{
    if (!model || !model->optionsModel()) return;
    if (form->radioSmartFee->isChecked()) {
        form->labelFeeMinimized->setText(form->labelSmartFee->text());
    } else {
        form->labelFeeMinimized->setText(
            tr("%1/kvB").arg(QuendalUnits::FormatAmountWithUnit(model->optionsModel()->displayUnit(),
                                                                form->customFee->amountValue(), false,
                                                                QuendalUnits::DigitGrouping::AboveFourDigits)));
    }
}

void SendCoinsDialog::updateFeeSectionControls()
{
    const bool smart{form->radioSmartFee->isChecked()};
    form->confTargetSelector->setEnabled(smart);
    form->labelSmartFee->setEnabled(smart);
    form->labelSmartFee2->setEnabled(smart);
    form->labelSmartFee3->setEnabled(smart);
    form->labelFeeEstimation->setEnabled(smart);
    const bool custom{form->radioCustomFee->isChecked()};
    form->labelCustomFeeWarning->setEnabled(custom);
    form->labelCustomPerKilobyte->setEnabled(custom);
    form->customFee->enableInput(custom);
}

void SendCoinsDialog::updateNumberOfBlocks(int, const QDateTime&, double, SyncType,
                                           SynchronizationState sync_state)
{
    // Estimates change with each block once the node has caught up.
    if (clientModel && sync_state == SynchronizationState::POST_INIT) updateSmartFeeLabel();
}

// Copies the widgets into coinControl. A custom amount is taken per 1000 virtual bytes; for the
// recommended fee the rate is cleared, which leaves the target to decide. The target is written in
// both cases.
void SendCoinsDialog::applyFeeChoice()
{
    if (form->radioCustomFee->isChecked()) {
        coinControl->m_chosen_fee_rate = FeeRate(form->customFee->amountValue(), 1000);
    } else {
        coinControl->m_chosen_fee_rate.reset();
    }
    coinControl->m_target_blocks = TargetForIndex(form->confTargetSelector->currentIndex());
    coinControl->m_replaceable = form->optInRBF->isChecked();
}

// Leaves coinControl without a custom rate even when custom is selected, which is why
// prepareConfirmation calls applyFeeChoice again before building.
void SendCoinsDialog::updateSmartFeeLabel()
{
    if (!model || !model->optionsModel()) return;
    applyFeeChoice();
    // The figure shown comes from fee estimation alone.
    coinControl->m_chosen_fee_rate.reset();
    int returned_target{0};
    FeeChoiceReason reason{FeeChoiceReason::NONE};
    // returned_target receives the target the estimate is for, and that one, not the selected one,
    // is shown below.
    const CAmount fee{model->walletInterface().getMinimumFeeFor(1000, *coinControl, &returned_target, &reason)};
    form->labelSmartFee->setText(
        tr("%1/kvB").arg(QuendalUnits::FormatAmountWithUnit(model->optionsModel()->displayUnit(),
                                                            FeeRate(fee, 1000).FeePerThousand(), false,
                                                            QuendalUnits::DigitGrouping::AboveFourDigits)));
    if (reason == FeeChoiceReason::FALLBACK_FEE) {
        form->labelSmartFee2->show();
        form->labelFeeEstimation->setText("");
        form->fallbackFeeWarningLabel->setVisible(true);
        const int lightness{form->fallbackFeeWarningLabel->palette().color(QPalette::WindowText).lightness()};
        // Adapts the orange to the theme's text colour with integer division: lightness 0 gives
        // (255, 176, 48), lightness 255 gives (204, 91, 30).
        const QColor warning_colour(255 - (lightness / 5), 176 - (lightness / 3), 48 - (lightness / 14));
        form->fallbackFeeWarningLabel->setStyleSheet("QLabel { color: " + warning_colour.name() + "; }");
        form->fallbackFeeWarningLabel->setIndent(
            GUIUtil::TextPixelWidth(form->fallbackFeeWarningLabel->fontMetrics(), "x"));
    } else {
        form->labelSmartFee2->hide();
        form->labelFeeEstimation->setText(
            tr("Estimated to begin confirmation within %n block(s).", "", returned_target));
        form->fallbackFeeWarningLabel->setVisible(false);
    }
    // Comes last because the collapsed label copies the text set above.
    refreshMinimizedFeeLabel();
}
